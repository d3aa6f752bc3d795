// The driver's configuration registry from user space, and the module-options file that carries
// changed settings to the next load of the driver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ctldev/host_paths.h"
#include "ctldev/uzpn.h"
#include "ctldev/wrapper_common.h"

using uzpn_detail::issue;

namespace {

// The bytes of a value area that travel for a type: the integer word, the whole text, or the
// list's count word and its values.
size_t value_bytes(uint32_t type) {
    switch (type) {
        case ZPN_CFG_TYPE_INT0:
        case ZPN_CFG_TYPE_INT: return sizeof(int32_t);
        case ZPN_CFG_TYPE_TEXT: return ZPN_CFG_VALUE_SIZE;
        case ZPN_CFG_TYPE_LIST: return offsetof(zpn_cfg_list, values) + ZPN_CFG_LIST_MAX * sizeof(uint32_t);
        default: return 0;
    }
}

void copy_value(zpn_cfg_value *to, const zpn_cfg_value *from, uint32_t type) {
    if (type == ZPN_CFG_TYPE_LIST) {
        // The count word, then the values 8 bytes into the area.
        to->list.list.count = from->list.list.count;
        std::memcpy(to->list.list.values, from->list.list.values, sizeof to->list.list.values);
        return;
    }
    std::memcpy(to, from, value_bytes(type));
}

void copy_key(char (&to)[ZPN_CFG_KEY_SIZE], const char *from) {
    const size_t n = strnlen(from, ZPN_CFG_KEY_SIZE - 1);
    std::memset(to, 0, sizeof to);
    std::memcpy(to, from, n);
}

// Bytes the module loader would read as something other than part of one value: a blank or any
// other control character ends the option, an '=' starts another one's value, and a quote makes
// the loader read the following options as part of this value.
const char *unsafe_in_options(const char *text, size_t size) {
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ') return "a blank";
        if (c == '\n') return "a newline";
        if (c == '=') return "an '='";
        if (c == '"') return "a quote";
        if (c < 0x20 || c == 0x7F) return "a control character";
    }
    return nullptr;
}

void report_unsafe(const char *name, const char *what) {
    std::fprintf(stderr, "error: the value of %s holds %s, which the module-options file %s cannot carry\n", name,
                 what, zorb::module_options_path().c_str());
}

// The growing options line.
struct line_buffer {
    std::string text;
    bool append(const char *piece) {
        try {
            text += piece;
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
};

// Writes the whole of `text` to the file descriptor; false with errno set on a short write.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file with `text`: written to a file of its own in the same folder, flushed to the
// disk and renamed over the old one, so that a crash or a failed write at any point leaves either
// the old file or the new one, whole. 0, or 1 with the system's error printed.
int replace_file(const std::string &path, const std::string &text) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        std::perror("fopen");
        return 1;
    }
    // The loader reads the file as root; others may read it as they could the one it replaces.
    ::fchmod(fd, 0644);
    if (!write_all(fd, text) || ::fsync(fd) != 0) {
        std::perror("fwrite");
        ::close(fd);
        ::unlink(temporary.c_str());
        return 1;
    }
    if (::close(fd) != 0) {
        std::perror("fwrite");
        ::unlink(temporary.c_str());
        return 1;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::perror("rename");
        ::unlink(temporary.c_str());
        return 1;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

// One changed writable parameter as "name=value ", or nothing; false when the line cannot carry
// the value (reported) or memory ran out.
bool append_entry(line_buffer *line, const zpn_cfg_get_req &e) {
    char param[ZPN_CFG_KEY_SIZE];
    std::memcpy(param, e.param, sizeof param);
    param[sizeof param - 1] = '\0';
    if (e.read_only != 0 || param[0] == '\0' || e.type > ZPN_CFG_TYPE_LIST) return true;
    char piece[ZPN_CFG_KEY_SIZE + 32];
    switch (e.type) {
        case ZPN_CFG_TYPE_INT0:
        case ZPN_CFG_TYPE_INT:
            if (e.value.integer.value == e.default_value.integer.value) return true;
            std::snprintf(piece, sizeof piece, "%s=%d ", param, e.value.integer.value);
            return line->append(piece);
        case ZPN_CFG_TYPE_TEXT: {
            if (std::memcmp(e.value.text, e.default_value.text, ZPN_CFG_VALUE_SIZE) == 0) return true;
            if (const char *what = unsafe_in_options(e.value.text, ZPN_CFG_VALUE_SIZE)) {
                report_unsafe(param, what);
                return false;
            }
            const std::string text(e.value.text, strnlen(e.value.text, ZPN_CFG_VALUE_SIZE));
            return line->append(param) && line->append("=") && line->append(text.c_str()) && line->append(" ");
        }
        default: {
            const zpn_cfg_list &now = e.value.list.list;
            const zpn_cfg_list &def = e.default_value.list.list;
            // A count past the list's room is read as far as the room goes.
            const uint32_t count = now.count < ZPN_CFG_LIST_MAX ? now.count : ZPN_CFG_LIST_MAX;
            if (count == 0) return true;
            if (now.count == def.count && std::memcmp(now.values, def.values, count * sizeof now.values[0]) == 0)
                return true;
            if (!line->append(param) || !line->append("=")) return false;
            for (uint32_t i = 0; i < count; ++i) {
                std::snprintf(piece, sizeof piece, i == 0 ? "%d" : ",%d", static_cast<int>(now.values[i]));
                if (!line->append(piece)) return false;
            }
            return line->append(" ");
        }
    }
}

}  // namespace

int uzpn_cfg_enum_size(int fd, zpn_cfg_enum_size *out) { return issue(fd, NEXORA_IOCTL_CFG_ENUM_SIZE, out); }

int uzpn_cfg_enumerate(int fd, uzpn_cfg_buffer *buffer) {
    if (buffer == nullptr || (buffer->size != 0 && buffer->data == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    const size_t bytes = sizeof(zpn_cfg_enum) + buffer->size;
    auto *request = static_cast<uint8_t *>(std::calloc(1, bytes));
    if (request == nullptr) return -12;
    auto *head = reinterpret_cast<zpn_cfg_enum *>(request);
    head->size = buffer->size;
    const int rc = issue(fd, NEXORA_IOCTL_CFG_ENUMERATE, request);
    if (rc >= 0) {
        // The driver's size word bounds what is taken, never the caller's room.
        const uint32_t answered = head->size < buffer->size ? head->size : buffer->size;
        std::memcpy(buffer->data, request + sizeof(zpn_cfg_enum), answered);
        buffer->size = answered;
    }
    const int why = errno;
    std::free(request);
    errno = why;
    return rc;
}

int uzpn_cfg_get(int fd, zpn_cfg_get_req *entry) {
    if (entry == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto *request = static_cast<zpn_cfg_get_req *>(std::calloc(1, sizeof(zpn_cfg_get_req)));
    if (request == nullptr) return -12;
    copy_key(request->key, entry->key);
    request->type = entry->type;
    copy_value(&request->default_value, &entry->default_value, entry->type);
    copy_value(&request->value, &entry->value, entry->type);
    int rc = 22;
    if (uzpn_driver_loaded()) rc = issue(fd, NEXORA_IOCTL_CFG_GET, request);
    const int why = errno;
    // The answer's own type says how much of its value areas is the value.
    std::memcpy(entry->key, request->key, sizeof entry->key);
    std::memcpy(entry->param, request->param, sizeof entry->param);
    entry->read_only = request->read_only;
    entry->visible = request->visible;
    entry->type = request->type;
    std::memcpy(entry->description, request->description, sizeof entry->description);
    entry->minimum = request->minimum;
    entry->maximum = request->maximum;
    copy_value(&entry->default_value, &request->default_value, request->type);
    copy_value(&entry->value, &request->value, request->type);
    std::free(request);
    errno = why;
    return rc;
}

int uzpn_cfg_get_all(int fd, zpn_cfg_get_req **entries) {
    if (entries == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *entries = nullptr;
    zpn_cfg_enum_size size{};
    if (const int rc = uzpn_cfg_enum_size(fd, &size); rc != 0) return rc;
    // The count and the size come from the driver: the keys must fit the room the size names.
    if (size.count == 0 || size.bytes / ZPN_CFG_KEY_SIZE < size.count || size.bytes > (1u << 20)) {
        errno = EPROTO;
        return -1;
    }
    auto *keys = static_cast<char *>(std::calloc(1, size.bytes + sizeof(zpn_cfg_enum) + 1));
    if (keys == nullptr) return -1;
    uzpn_cfg_buffer buffer{size.bytes, keys};
    if (const int rc = uzpn_cfg_enumerate(fd, &buffer); rc != 0) {
        std::free(keys);
        return rc;
    }
    auto *all = static_cast<zpn_cfg_get_req *>(std::calloc(size.count, sizeof(zpn_cfg_get_req)));
    if (all == nullptr) {
        std::free(keys);
        return -1;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < size.count; ++i) {
        const char *key = at < buffer.size ? keys + at : "";
        const size_t n = strnlen(key, buffer.size > at ? buffer.size - at : 0);
        copy_key(all[i].key, std::string(key, n).c_str());
        at += n + 1;
        if (const int rc = uzpn_cfg_get(fd, &all[i]); rc != 0) {
            const int why = errno;
            std::free(all);
            std::free(keys);
            errno = why;
            return rc;
        }
    }
    std::free(keys);
    *entries = all;
    return static_cast<int>(size.count);
}

int uzpn_cfg_set(int fd, zpn_cfg_set_req *change, uint32_t flags) {
    if (change == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t type = change->list_form;
    // A text that the options file could not carry as one value is refused before the driver
    // takes it: written out, it would add options of its own to a file the loader reads as root.
    if ((flags & UZPN_CFG_PERSIST) && type == ZPN_CFG_TYPE_TEXT) {
        if (const char *what = unsafe_in_options(change->value.text, ZPN_CFG_VALUE_SIZE)) {
            char key[ZPN_CFG_KEY_SIZE];
            copy_key(key, change->key);
            report_unsafe(key, what);
            errno = EINVAL;
            return -1;
        }
    }
    auto *request = static_cast<zpn_cfg_set_req *>(std::calloc(1, sizeof(zpn_cfg_set_req)));
    if (request == nullptr) return -12;
    copy_key(request->key, change->key);
    request->list_form = type;
    if (type == ZPN_CFG_TYPE_LIST) {
        request->value.list.list.count = change->value.list.list.count;
        std::memcpy(request->value.list.list.values, change->value.list.list.values,
                    sizeof request->value.list.list.values);
    } else {
        copy_value(&request->value, &change->value, type);
    }
    const bool loaded = uzpn_driver_loaded();
    int rc = 0;
    if (loaded)
        rc = issue(fd, NEXORA_IOCTL_CFG_SET, request);
    else if (!(flags & UZPN_CFG_WITHOUT_DRIVER))
        rc = 22;
    const int why = errno;
    std::memcpy(change->key, request->key, sizeof change->key);
    change->list_form = request->list_form;
    std::memcpy(&change->value, &request->value, sizeof change->value);
    std::free(request);
    errno = why;
    if (rc != 0 || !(flags & UZPN_CFG_PERSIST)) return rc;

    auto *entry = static_cast<zpn_cfg_get_req *>(std::calloc(1, sizeof(zpn_cfg_get_req)));
    if (entry == nullptr) return -12;
    copy_key(entry->key, change->key);
    int read = 0;
    if (loaded)
        read = uzpn_cfg_get(fd, entry);
    else if (!(flags & UZPN_CFG_WITHOUT_DRIVER))
        read = 22;
    if (read != 0) {
        std::free(entry);
        return read;
    }
    if (loaded && entry->read_only == 0) uzpn_cfg_persist(fd);
    std::free(entry);
    errno = why;
    return rc;
}

int uzpn_cfg_persist(int fd) {
    zpn_cfg_get_req *entries = nullptr;
    const int count = uzpn_cfg_get_all(fd, &entries);
    if (count <= 0) {
        std::free(entries);
        return 1;
    }
    line_buffer line;
    bool ok = line.append("options qelmora-zorb ");
    for (int i = 0; ok && i < count; ++i) ok = append_entry(&line, entries[i]);
    std::free(entries);
    // Nothing is written unless every value can be: the file stays as it was.
    if (!ok || !line.append("\n")) return 1;
    return replace_file(zorb::module_options_path(), line.text);
}
