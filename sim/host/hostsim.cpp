// hostsim: the host stand-in as a program. It loads the driver module, sets its parameters from the
// command line, plugs the model boards it is asked for, serves the file tree under dev/, proc/ and
// sys/ of its root, logs to var/log/vmkernel.log, and stays in the foreground until SIGTERM (or
// SIGINT), when it unloads the module and stops cleanly. SIGUSR1 logs each board's counts of
// command ring entries and NAND operations since its power-on.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/model_nand.h"
#include "board/plug.h"
#include "ctl/hostctl.h"
#include "ctl/hostctl_fs.h"
#include "ctl/hostctl_mem.h"
#include "ctl/hostctl_module.h"
#include "ctl/hostctl_pci.h"
#include "host/log.h"
#include "host/module.h"
#include "host/pci.h"

// The host's headers name one record as the control protocol does: the protocol keeps to a
// namespace of its own here.
namespace proto {
#include "qtx/zpn_ioctl.h"
}

namespace {

constexpr const char *kModuleName = "qelmora-zorb";
constexpr const char *kModuleFile = "qelmora-zorb.so";

// The module's private allocator keeps its thread state in initial-exec TLS, which a module
// loaded with dlopen takes from the C library's small static reserve. The reserve is sized at
// start-up by a tunable, so hostsim asks for room once and starts itself again.
constexpr const char *kTlsTunable = "glibc.rtld.optional_static_tls";
constexpr int kStaticTlsBytes = 8192;

void reexec_with_static_tls(char **argv) {
    const char *tunables = getenv("GLIBC_TUNABLES");
    // Once only, even where the C library drops the tunables (a program run with privileges).
    if ((tunables && strstr(tunables, kTlsTunable)) || getenv("QTX_HOSTSIM_TLS")) return;
    std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
    value += std::string(kTlsTunable) + "=" + std::to_string(kStaticTlsBytes);
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    setenv("QTX_HOSTSIM_TLS", "1", 1);
    execv("/proc/self/exe", argv);
    // Carry on without: the module's load says what it missed.
}

const char kUsage[] =
    "usage: %s --root DIR [--state DIR] [--board SPEC]... [--clock-scale N] [--provision]\n"
    "          [--no-dual-pipeline] [name=value]...\n"
    "  --root DIR        serve dev/, proc/ and sys/ under DIR and log to DIR/var/log/vmkernel.log\n"
    "  --state DIR       keep the boards' NAND contents in DIR/board<N> (made when missing)\n"
    "  --board SPEC      plug a model board into the host's PCI bus before the module loads;\n"
    "                    SPEC is GEN[,pipelines=N][,bar=B][,indirect][,nomsi], GEN one of gen1 to gen5\n"
    "                    (the controller generation), N 1 or 2 pipelines (gen1: 1 only, the\n"
    "                    default), B 5 or 0 the register BAR (default 5), indirect: controller\n"
    "                    registers only through the indirect window, nomsi: the board offers\n"
    "                    legacy interrupts only. Example: gen3,pipelines=2\n"
    "                    A power cut counted from the board's power-on: cut=N after its Nth\n"
    "                    command ring entry, or cut-ops=N after N programs and erases (the\n"
    "                    next one under way at the cut); tear=prefix[:BYTES] (each chip keeps\n"
    "                    BYTES of the page under way, half by default) or tear=uncorrectable;\n"
    "                    erase-tear=pages[:N] (the block's first N pages erased, half by\n"
    "                    default) or erase-tear=uncorrectable. Example: gen3,cut=120,tear=uncorrectable\n"
    "  --clock-scale N   run host time N times faster than real time\n"
    "  --provision       bring a fresh board's stores up as an administrator would, through each\n"
    "                    control device dev/zpn<N> whose erase-block map was never stored: write\n"
    "                    the map, quick-format the store, then unload and load the module again\n"
    "                    so that the load's automatic attach finds the store and its unit\n"
    "                    dev/qtxsd<M> appears. Boards already set up are left as they are, and a\n"
    "                    later load on the same --state attaches their stores by itself\n"
    "  --no-dual-pipeline\n"
    "                    stand for a host without the dual-pipeline support a real host has:\n"
    "                    the load of each pipeline of a two-pipeline board then warns of it\n"
    "  name=value        set a module parameter before the load (refused when unknown or bad)\n"
    "SIGTERM or SIGINT unloads the module and stops; SIGUSR1 logs each board's counts of command\n"
    "ring entries and NAND operations since its power-on.\n";

int usage(const char *prog) {
    fprintf(stderr, kUsage, prog);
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

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// A count of a setting: digits only.
bool parse_count(const std::string &text, uint64_t *out) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoull(text);
    return true;
}

// A board's power cut from the settings of its SPEC.
struct board_power {
    bool armed = false;
    qtxboard::power_cut cut{};
};

// A power-cut setting of a board SPEC: false when `p` is none.
bool parse_power(const std::string &p, board_power *power, std::string *error) {
    uint64_t n = 0;
    auto value = [&](const std::string &prefix, std::string *rest) {
        if (p.compare(0, prefix.size(), prefix) != 0) return false;
        *rest = p.substr(prefix.size());
        return true;
    };
    auto bounded = [&](const std::string &text, int *out) {
        if (!parse_count(text, &n) || n > 0x7FFFFFFF) return false;
        *out = static_cast<int>(n);
        return true;
    };
    std::string rest;
    if (value("cut=", &rest) || value("cut-ops=", &rest)) {
        if (!parse_count(rest, &n)) {
            *error = "'" + p + "' needs a count";
            return true;
        }
        power->armed = true;
        power->cut.unit = p[3] == '=' ? qtxboard::cut_unit::ring_entries : qtxboard::cut_unit::nand_ops;
        power->cut.after = n;
    } else if (p == "tear=prefix" || p == "tear=uncorrectable") {
        power->cut.program = p == "tear=prefix" ? qtxboard::program_tear::prefix : qtxboard::program_tear::uncorrectable;
    } else if (value("tear=prefix:", &rest)) {
        power->cut.program = qtxboard::program_tear::prefix;
        if (!bounded(rest, &power->cut.prefix_bytes)) *error = "'" + p + "' needs a count of bytes";
    } else if (p == "erase-tear=pages" || p == "erase-tear=uncorrectable") {
        power->cut.erase = p == "erase-tear=pages" ? qtxboard::erase_tear::pages_left : qtxboard::erase_tear::uncorrectable;
    } else if (value("erase-tear=pages:", &rest)) {
        power->cut.erase = qtxboard::erase_tear::pages_left;
        if (!bounded(rest, &power->cut.erased_pages)) *error = "'" + p + "' needs a count of pages";
    } else {
        return false;
    }
    return true;
}

// A board from its SPEC; false with the reason in *error.
bool parse_board(const std::string &spec, qtxboard::board_desc *desc, board_power *power, std::string *error) {
    desc->nand = qtxboard::model_nand();
    std::vector<std::string> parts = split(spec, ',');
    const std::string &gen = parts[0];
    if (gen.size() != 4 || gen.compare(0, 3, "gen") != 0 || gen[3] < '1' || gen[3] > '5') {
        *error = "the generation must come first, one of gen1 to gen5";
        return false;
    }
    int generation = gen[3] - '0';
    int pipelines = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string &p = parts[i];
        if (p == "pipelines=1" || p == "pipelines=2") {
            pipelines = p.back() - '0';
        } else if (p == "bar=5" || p == "bar=0") {
            desc->bar = p.back() - '0';
        } else if (p == "indirect") {
            desc->indirect_decode = true;
        } else if (p == "nomsi") {
            desc->msi = false;
        } else if (parse_power(p, power, error)) {
            if (!error->empty()) return false;
        } else {
            *error = "unknown setting '" + p + "'";
            return false;
        }
    }
    if (generation == 1 && pipelines != 1) {
        *error = "a gen1 board has one pipeline";
        return false;
    }
    desc->pipelines = pipelines;
    desc->device = static_cast<uint16_t>(generation << 4 | pipelines);
    desc->subsystem_device = desc->device;
    return true;
}

std::string own_directory() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The exit status of a failed load: the errno magnitude of the status when it has one.
int exit_status_of(int status) {
    long magnitude = status < 0 ? -static_cast<long>(status) : status;
    return magnitude > 0 && magnitude < 256 ? static_cast<int>(magnitude) : 1;
}

void log_line(const std::string &text) { host_log_write((text + "\n").c_str()); }

// A board's power as a line of the log: the counts since power-on and the cut, when it came.
std::string power_line(size_t board, const qtxboard::power_state &s) {
    char line[320];
    int n = snprintf(line, sizeof line, "hostsim: board %zu: %llu command ring entries and %llu NAND operations", board,
                     static_cast<unsigned long long>(s.ring_entries), static_cast<unsigned long long>(s.nand_ops));
    if (!s.cut) {
        snprintf(line + n, sizeof line - n, ", no power cut");
    } else if (s.under_way == qtxboard::power_state::none) {
        snprintf(line + n, sizeof line - n, ", power cut with nothing under way");
    } else {
        snprintf(line + n, sizeof line - n, ", power cut under %s of pipeline %d bank %d block %d page %d (%s)",
                 s.under_way == qtxboard::power_state::program ? "a program" : "an erase", s.pipeline, s.bank, s.block,
                 s.page, s.torn ? "torn" : "completed by the power-cut flush");
    }
    std::string out = line;
    if (s.cut && s.flush) out += ", " + std::to_string(s.flushed_pages) + " page buffer(s) flushed";
    return out;
}

struct loaded_module {
    void *handle = nullptr;
    int (*init)(void) = nullptr;
    void (*cleanup)(void) = nullptr;
    const host_module_param *params = nullptr;
    size_t param_count = 0;
};

bool load_module(const std::string &path, loaded_module *m, std::string *error) {
    m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle) {
        *error = dlerror();
        return false;
    }
    m->init = reinterpret_cast<int (*)(void)>(dlsym(m->handle, "init_module"));
    m->cleanup = reinterpret_cast<void (*)(void)>(dlsym(m->handle, "cleanup_module"));
    m->params = static_cast<const host_module_param *>(dlsym(m->handle, HOST_MODULE_PARAMS_SYMBOL));
    auto *count = static_cast<const uint32_t *>(dlsym(m->handle, HOST_MODULE_PARAM_COUNT_SYMBOL));
    if (!m->init || !m->cleanup || !m->params || !count) {
        *error = path + " lacks init_module, cleanup_module or its parameter table";
        return false;
    }
    m->param_count = *count;
    return true;
}

bool param_int(const std::string &name, long long *out, std::string *error) {
    std::string text;
    if (!hostctl::module_param_read(name, &text, error)) return false;
    *out = strtoll(text.c_str(), nullptr, 10);
    return true;
}

// The module heap as the module template sizes it from heap_initial and heap_max.
bool size_heap(host_module_id id, std::string *error) {
    long long initial = 0, max = 0;
    if (!param_int("heap_initial", &initial, error) || !param_int("heap_max", &max, error)) return false;
    if (initial <= 0 || max <= 0 || initial > max) {
        *error = "the module heap needs 0 < heap_initial <= heap_max (heap_initial " + std::to_string(initial) +
                 ", heap_max " + std::to_string(max) + ")";
        return false;
    }
    if (!hostctl::heap_configure(id, static_cast<size_t>(initial), static_cast<size_t>(max))) {
        *error = "the host refuses a module heap of " + std::to_string(initial) + " to " + std::to_string(max) +
                 " bytes";
        return false;
    }
    return true;
}

const std::string kParamDir = std::string("sys/module/") + kModuleName + "/parameters";

// Every parameter as a file: read always, written where the parameter is writable.
bool serve_params(std::string *error) {
    for (const hostctl::module_param_info &p : hostctl::module_params_list()) {
        std::string name = p.name;
        hostctl::fs_read_fn read = [name](std::string *content) {
            std::string why;
            return hostctl::module_param_read(name, content, &why) ? 0 : -EIO;
        };
        hostctl::fs_write_fn write;
        if (p.writable)
            write = [name](const char *bytes, size_t len, uint64_t offset) -> long {
                if (offset != 0) return -EINVAL;
                std::string why;
                if (!hostctl::module_param_write(name, std::string(bytes, len), &why)) {
                    log_line("hostsim: " + why);
                    return -EINVAL;
                }
                return static_cast<long>(len);
            };
        if (!hostctl::fs_add_file(kParamDir + "/" + name, p.writable ? 0644 : 0444, read, write, error)) return false;
    }
    return true;
}

// How often a text stands in a file.
size_t count_in_file(const std::string &path, const std::string &needle) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 0;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// The nodes under dev/ named `prefix` and a number, in the order of their numbers.
std::vector<std::string> numbered_devices(const std::string &root, const std::string &prefix) {
    std::vector<int> numbers;
    if (DIR *d = opendir((root + "/dev").c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name.size() - prefix.size() < 6 &&
                name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
                numbers.push_back(std::stoi(name.substr(prefix.size())));
        }
        closedir(d);
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(prefix + std::to_string(n));
    return out;
}

constexpr int kFormatWaitSeconds = 900;
constexpr int kAttachWaitSeconds = 900;
constexpr uint64_t kProvisionSectors = uint64_t{1} << 20;  // 512 MiB of 512-byte sectors: fits the model NAND
constexpr uint32_t kProvisionSector = 512;

// One control device's store brought up as far as a load can: the map written and the store
// formatted when the map was never stored. *formatted says whether it did so; false with the
// reason in *error.
bool provision_device(const std::string &root, const std::string &name, bool *formatted, std::string *error) {
    *formatted = false;
    const std::string path = root + "/dev/" + name;
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    auto fail = [&](const std::string &what) {
        *error = name + ": " + what + ": " + strerror(errno);
        close(fd);
        return false;
    };
    proto::zpn_lebmap_present present{};
    if (ioctl(fd, NEXORA_IOCTL_QUERY_LEBMAP_PRESENT, &present) != 0) return fail("the map query failed");
    if (present.persisted) {
        close(fd);
        return true;
    }
    // The records of a fresh board's map are the ones its load built from the headers; the part
    // kept for its owner starts out empty.
    std::vector<uint8_t> image(ZPN_LEBMAP_IMAGE_SIZE, 0);
    if (ioctl(fd, NEXORA_IOCTL_SET_LEB_MAP, image.data()) != 0) return fail("writing the map failed");
    log_line("hostsim: " + name + ": erase-block map written");

    const std::string logfile = root + "/var/log/vmkernel.log";
    const size_t exits = count_in_file(logfile, "Format thread exiting");
    const size_t completes = count_in_file(logfile, "format complete.");
    proto::zpn_format_req req{};
    req.start.sector_size = kProvisionSector;
    req.start.target = 1;
    req.start.sectors = kProvisionSectors;
    const uint64_t stamp = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
    for (size_t i = 0; i < sizeof req.start.uuid; ++i)
        req.start.uuid[i] = static_cast<uint8_t>((stamp >> (8 * (i % 8))) + i * 37 + name.back());
    req.start.option = 1;  // quick: the model's chips need no test
    if (ioctl(fd, NEXORA_IOCTL_FORMAT_START, &req) != 0) return fail("the format did not start");
    close(fd);
    // The format runs in a thread of its own; its end is told on the console only.
    for (int i = 0; i < kFormatWaitSeconds * 10; ++i) {
        if (count_in_file(logfile, "Format thread exiting") > exits) break;
        usleep(100000);
    }
    if (count_in_file(logfile, "Format thread exiting") <= exits) {
        *error = name + ": the format did not end in " + std::to_string(kFormatWaitSeconds) + " seconds";
        return false;
    }
    if (count_in_file(logfile, "format complete.") <= completes) {
        *error = name + ": the format failed (see the log)";
        return false;
    }
    log_line("hostsim: " + name + ": store formatted");
    *formatted = true;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    reexec_with_static_tls(argv);

    // Signals are taken synchronously by the main thread; every thread started later inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::string root, state;
    double scale = 1.0;
    bool provision = false;
    std::vector<std::string> specs, assignments;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--root" && has_value) {
            root = argv[++i];
        } else if (a == "--state" && has_value) {
            state = argv[++i];
        } else if (a == "--board" && has_value) {
            specs.push_back(argv[++i]);
        } else if (a == "--clock-scale" && has_value) {
            char *end = nullptr;
            scale = strtod(argv[++i], &end);
            if (!end || *end || !(scale > 0)) {
                fprintf(stderr, "hostsim: bad clock scale: %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--provision") {
            provision = true;
        } else if (a == "--no-dual-pipeline") {
            hostctl::pci_set_dual_pipeline_supported(false);
        } else if (a.rfind("--", 0) != 0 && a.find('=') != std::string::npos) {
            assignments.push_back(a);
        } else {
            return usage(argv[0]);
        }
    }
    if (root.empty()) return usage(argv[0]);

    std::vector<qtxboard::board_desc> boards;
    std::vector<board_power> powers;
    for (const std::string &spec : specs) {
        qtxboard::board_desc desc;
        board_power power;
        std::string why;
        if (!parse_board(spec, &desc, &power, &why)) {
            fprintf(stderr, "hostsim: bad board spec '%s': %s\n", spec.c_str(), why.c_str());
            return 2;
        }
        boards.push_back(desc);
        powers.push_back(power);
    }

    // The module and its parameters come first: a bad setting refuses the load before anything
    // is made under the root.
    std::string error;
    std::string module_path = own_directory() + "/" + kModuleFile;
    loaded_module module;
    if (!load_module(module_path, &module, &error)) {
        fprintf(stderr, "hostsim: cannot load %s: %s\n", module_path.c_str(), error.c_str());
        return 1;
    }
    host_module_id id = hostctl::module_register(kModuleName);
    if (!hostctl::module_params_bind(module.params, module.param_count, &error)) {
        fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 1;
    }
    if (!hostctl::module_params_set(assignments, &error) || !size_heap(id, &error)) {
        fprintf(stderr, "hostsim: %s; the module is not loaded\n", error.c_str());
        return 2;
    }

    std::string logdir = root + "/var/log";
    std::vector<std::string> dirs = {logdir, root + "/etc/modprobe.d"};
    if (!state.empty()) dirs.push_back(state);
    for (const std::string &dir : dirs) {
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

    if (!hostctl::fs_start(root, &error)) {
        fprintf(stderr, "hostsim: %s\n", error.c_str());
        hostctl::log_to_file("");
        return 1;
    }
    auto stop_host = [&] {
        hostctl::module_params_bind(nullptr, 0, &error);
        hostctl::fs_remove(std::string("sys/module/") + kModuleName);
        hostctl::fs_stop();
    };
    if (!serve_params(&error)) {
        fprintf(stderr, "hostsim: %s\n", error.c_str());
        stop_host();
        hostctl::log_to_file("");
        return 1;
    }

    // Each board keeps its NAND contents in a directory of its own under the state directory, so
    // a later run with the same boards finds them as they were.
    if (!state.empty()) {
        for (size_t i = 0; i < boards.size(); ++i) {
            std::string dir = state + "/board" + std::to_string(i);
            if (!make_dirs(dir)) {
                fprintf(stderr, "hostsim: cannot create %s: %s\n", dir.c_str(), strerror(errno));
                stop_host();
                hostctl::log_to_file("");
                return 1;
            }
            boards[i].state_dir = dir;
        }
    }

    std::vector<std::unique_ptr<qtxboard::plugged_board>> plugged;
    try {
        for (size_t i = 0; i < boards.size(); ++i) {
            const qtxboard::board_desc &desc = boards[i];
            plugged.push_back(std::make_unique<qtxboard::plugged_board>(desc));
            char line[128];
            snprintf(line, sizeof line, "hostsim: board %04x:%04x with %d pipeline(s) at %s", desc.vendor, desc.device,
                     desc.pipelines, host_pci_name(plugged.back()->pci()));
            log_line(line);
            // Counted from the board's power-on, which is its mark.
            if (powers[i].armed) {
                powers[i].cut.on_cut = [i](const qtxboard::power_state &s) { log_line(power_line(i, s)); };
                plugged.back()->model().arm_power_cut(powers[i].cut);
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "hostsim: cannot plug a board: %s\n", e.what());
        plugged.clear();
        stop_host();
        hostctl::log_to_file("");
        return 1;
    }

    char line[512];
    snprintf(line, sizeof line, "hostsim: loading %s, root %s, clock scale %g", kModuleName, root.c_str(), scale);
    log_line(line);
    hostctl::module_set_current(id);
    int status = module.init();
    if (status != 0) {
        snprintf(line, sizeof line, "hostsim: %s failed to load, status %d", kModuleName, status);
        log_line(line);
        fprintf(stderr, "%s\n", line);
        plugged.clear();
        stop_host();
        hostctl::log_to_file("");
        return exit_status_of(status);
    }
    if (provision) {
        // A provisioning that fails stops hostsim as a failed load does.
        auto give_up = [&](const std::string &why, bool loaded) {
            log_line(why);
            fprintf(stderr, "%s\n", why.c_str());
            if (loaded) module.cleanup();
            plugged.clear();
            stop_host();
            hostctl::log_to_file("");
        };
        size_t formatted_count = 0;
        for (const std::string &name : numbered_devices(root, "zpn")) {
            bool formatted = false;
            if (!provision_device(root, name, &formatted, &error)) {
                give_up("hostsim: provisioning failed: " + error, true);
                return 1;
            }
            if (formatted) ++formatted_count;
        }
        // A load that found no stored map keeps attach disabled until the next load: the module
        // is loaded again, as an administrator would, and its automatic attach finds the stores.
        if (formatted_count > 0) {
            log_line("hostsim: reloading " + std::string(kModuleName) + " to attach the formatted stores");
            module.cleanup();
            status = module.init();
            if (status != 0) {
                snprintf(line, sizeof line, "hostsim: %s failed to load again, status %d", kModuleName, status);
                give_up(line, false);
                return exit_status_of(status);
            }
            // The automatic attach scans each log on a thread of its own: the start is told once
            // the units are there, so that whoever waits for it can use them.
            const size_t units = formatted_count;
            for (int i = 0; i < kAttachWaitSeconds * 10 && numbered_devices(root, "qtxsd").size() < units; ++i)
                usleep(100000);
            if (numbered_devices(root, "qtxsd").size() < units) {
                give_up("hostsim: provisioning failed: the formatted stores did not attach in " +
                            std::to_string(kAttachWaitSeconds) + " seconds",
                        true);
                return 1;
            }
        }
    }
    snprintf(line, sizeof line, "hostsim: started, %zu board(s)", plugged.size());
    log_line(line);

    // SIGUSR1 logs each board's counts and carries on: a sweep driven from outside places its
    // cuts by the counts before and after its workload.
    int sig = 0;
    for (;;) {
        sigwait(&set, &sig);
        if (sig != SIGUSR1) break;
        for (size_t i = 0; i < plugged.size(); ++i) log_line(power_line(i, plugged[i]->model().power()));
    }

    snprintf(line, sizeof line, "hostsim: %s received, stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    log_line(line);
    module.cleanup();
    // What a sweep driven from outside counts its workload by, and whether its cut came.
    for (size_t i = 0; i < plugged.size(); ++i) log_line(power_line(i, plugged[i]->model().power()));
    plugged.clear();
    stop_host();
    log_line("hostsim: stopped");
    hostctl::log_to_file("");
    return 0;
}
