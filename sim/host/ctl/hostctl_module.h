// Module parameters, as the module loader handles them: the table a module declares
// (host_module_param, host/module.h), set from "name=value" texts before the module's init runs,
// then read and, where writable, written as the text of the parameter's file.
//
// Values: an int is an optional sign, then decimal digits or "0x"/"0X" and hexadecimal digits,
// within the range of int; nothing else, no blanks, and no octal ("010" is ten). One trailing
// newline is ignored, since a write to the parameter's file usually ends with one. A string is
// taken as it stands and must fit its buffer with its terminating zero.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/module.h"

namespace hostctl {

// Hands the loader the parameter table of the module being loaded: the one a loaded module
// exports (HOST_MODULE_PARAMS_SYMBOL, HOST_MODULE_PARAM_COUNT_SYMBOL), or that of a driver linked
// into the program. A table with a malformed record is refused with a message in *error.
// nullptr and 0 forget the table (at unload).
bool module_params_bind(const host_module_param *table, size_t count, std::string *error);

// Sets parameters from "name=value" texts, in order (a later text for the same name wins). Every
// text is checked before anything is set: an unknown name or a bad value leaves every parameter
// as it was, and the message, naming the text at fault, is returned in *error.
bool module_params_set(const std::vector<std::string> &assignments, std::string *error);

struct module_param_info {
    std::string name;
    bool writable;
};
// The bound parameters in table order.
std::vector<module_param_info> module_params_list();

// The text of the parameter's file: the value and a newline.
bool module_param_read(const std::string &name, std::string *text, std::string *error);
// Writes the parameter's file: refused for a parameter that is not writable, and checked as
// module_params_set checks a value.
bool module_param_write(const std::string &name, const std::string &value, std::string *error);

// The "name=value" words of the "options" lines for `module` in a text of the loader's
// configuration, in order: '#' starts a comment line, a backslash at a line's end joins the next
// line, double quotes group blanks into a value, and '-' and '_' in module names are alike.
std::vector<std::string> module_options_in_text(const std::string &text, const std::string &module);
// The same over every "*.conf" file of the folder, the files in the order of their names; a
// missing folder gives none.
std::vector<std::string> module_options_from_folder(const std::string &folder, const std::string &module);

}  // namespace hostctl
