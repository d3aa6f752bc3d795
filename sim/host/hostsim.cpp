// hostsim: the host stand-in as a program. It sets up its root, logs to var/log/vmkernel.log,
// serves the file tree under dev/, proc/ and sys/ and stays in the foreground until SIGTERM (a
// clean stop) or SIGINT.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctl/hostctl.h"
#include "ctl/hostctl_fs.h"
#include "host/log.h"

namespace {

int usage(const char *prog) {
    fprintf(stderr, "usage: %s --root DIR [--clock-scale N]\n", prog);
    return 2;
}

bool make_dirs(const std::string &path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) cur.push_back(path[i]);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Signals are taken synchronously by the main thread; every thread started later inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::string root;
    double scale = 1.0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--clock-scale" && i + 1 < argc) {
            char *end = nullptr;
            scale = strtod(argv[++i], &end);
            if (!end || *end || !(scale > 0)) {
                fprintf(stderr, "hostsim: bad clock scale: %s\n", argv[i]);
                return 2;
            }
        } else {
            return usage(argv[0]);
        }
    }
    if (root.empty()) return usage(argv[0]);

    std::string logdir = root + "/var/log";
    for (const std::string &dir : {logdir, root + "/etc/modprobe.d"}) {
        if (!make_dirs(dir)) {
            fprintf(stderr, "hostsim: cannot create %s: %s\n", dir.c_str(), strerror(errno));
            return 1;
        }
    }
    std::string logfile = logdir + "/vmkernel.log";
    if (!hostctl::log_to_file(logfile)) {
        fprintf(stderr, "hostsim: cannot open %s: %s\n", logfile.c_str(), strerror(errno));
        return 1;
    }
    hostctl::clock_set_scale(scale);

    std::string error;
    if (!hostctl::fs_start(root, &error)) {
        fprintf(stderr, "hostsim: %s\n", error.c_str());
        hostctl::log_to_file("");
        return 1;
    }

    char line[256];
    snprintf(line, sizeof line, "hostsim: started, root %s, clock scale %g, no board\n", root.c_str(), scale);
    host_log_write(line);

    int sig = 0;
    sigwait(&set, &sig);

    snprintf(line, sizeof line, "hostsim: %s received, stopping\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    host_log_write(line);
    hostctl::fs_stop();
    host_log_write("hostsim: stopped\n");
    hostctl::log_to_file("");
    return 0;
}
