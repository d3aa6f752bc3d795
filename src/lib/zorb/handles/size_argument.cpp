/*
 * Turns a command-line size such as "10K" into a byte count or a percentage, printing the reason
 * whenever it refuses the text. Decimal digits are read first, then at most one unit character,
 * which is checked against the caller's allowed list before it selects a multiplier. Overflow is
 * tested twice, once while the digits accumulate and once before the multiplication. The outputs
 * are complete only when size_argument_ok is returned, since a refusal can come after percent_flag
 * has been written.
 */
#include "handles/size_argument.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace zorb {
namespace {

constexpr std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned max_percent = 100;

// Has no overflow check of its own; the largest use here is 1024 to the 5th, which is 2^50 and
// fits.
std::uint64_t power(std::uint64_t base, int exponent) {
    std::uint64_t v = 1;
    while (exponent-- > 0) v *= base;
    return v;
}

}  // namespace

int parse_size_argument(const char* text, char option, const char* allowed_units, const char* const* unit_names,
                        std::uint8_t* percent_flag, std::uint64_t* percent, std::uint64_t* bytes, bool binary,
                        bool units_required, bool zero_allowed, std::FILE* out) {
    if (text == nullptr) text = "";
    if (allowed_units == nullptr) allowed_units = "";
    std::uint64_t value = 0;
    const char* rest = text;
    bool too_large = false;
    for (; std::isdigit(static_cast<unsigned char>(*rest)); ++rest) {
        const unsigned digit = static_cast<unsigned>(*rest - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and
        // passes, while 6 lowers the limit to 1844674407370955160 and sets the flag.
        if (value > (max_size - digit) / 10) too_large = true;
        else value = value * 10 + digit;
    }
    if (too_large) {
        // A number past 64 bits cannot be read, whatever its unit.
        std::fprintf(out, "Invalid argument '%s' for -%c. Size must be less than %llu\n", text, option,
                     static_cast<unsigned long long>(max_size));
        return size_argument_invalid;
    }
    // Zero also means that no digits were found: "-5" and "K" stop the loop at once and arrive
    // here with value 0. When zero is allowed, "0" and an empty text go on as 0, but "0K" is
    // refused.
    if (value == 0) {
        if (zero_allowed && *rest != '\0') {
            std::fprintf(out, "Invalid argument '%s' for -%c. Size must be numeric.\n", text, option);
            std::fprintf(out, "    and must be less than %llu\n", static_cast<unsigned long long>(max_size));
            return size_argument_invalid;
        }
        if (!zero_allowed) {
            std::fprintf(out, "Invalid argument '%s' for -%c. Size must be numeric and non-zero,\n", text, option);
            std::fprintf(out, "    and must be less than %llu\n", static_cast<unsigned long long>(max_size));
            return size_argument_invalid;
        }
    }
    if (percent_flag != nullptr) *percent_flag = 0;

    char unit = '\0';
    // One character at most may follow the digits, so "10KB" and "10 K" are both refused.
    if (std::strlen(rest) > 1) {
        std::fprintf(out, "Invalid unit specification '%s'.\n", rest);
        return size_argument_invalid;
    }
    if (*rest != '\0') {
        // Upper-casing makes "10k" and "10K" equal, and so the allowed list must hold capitals to
        // match.
        unit = static_cast<char>(std::toupper(static_cast<unsigned char>(*rest)));
    } else if (units_required) {
        std::fprintf(out, "Invalid parameter '-%c %s'.\n", option, text);
        std::fprintf(out, "  Did you specify units?\n");
        return size_argument_invalid;
    }
    if (unit != '\0' && std::strchr(allowed_units, unit) == nullptr) {
        std::fprintf(out, "Argument -%c has invalid units '%c'. Must be one of ", option, unit);
        const std::size_t letters = std::strlen(allowed_units);
        for (std::size_t i = 0; i < letters; ++i) std::fprintf(out, "%s'%c'", i ? ", " : "", allowed_units[i]);
        std::fprintf(out, "\n    (");
        // The names may be absent or fewer than the letters; a null entry ends the list early.
        for (std::size_t i = 0; unit_names != nullptr && i < letters && unit_names[i] != nullptr; ++i)
            std::fprintf(out, "%s%s", i ? ", " : "", unit_names[i]);
        std::fprintf(out, ")\n");
        return size_argument_invalid;
    }

    const std::uint64_t base = binary ? 1024 : 1000;
    std::uint64_t multiplier = 1;
    switch (unit) {
    case '\0': case 'B': multiplier = 1; break;
    case 'K': multiplier = power(base, 1); break;
    case 'M': multiplier = power(base, 2); break;
    case 'G': multiplier = power(base, 3); break;
    case 'T': multiplier = power(base, 4); break;
    case 'P': multiplier = power(base, 5); break;
    case '%':
        if (percent_flag == nullptr) break;  // bytes, as without a unit
        *percent_flag = 1;
        if (value < 1 || value > max_percent) {
            std::fprintf(out, "Invalid argument '%s' for -%c.  Percentage must be between 1%% and %u%%.\n", text,
                         option, max_percent);
            return size_argument_invalid;
        }
        if (percent != nullptr) *percent = value;
        if (bytes != nullptr) *bytes = 0;
        return size_argument_ok;
    // Reached when a caller allows a letter that has no case above, so extending allowed_units
    // means extending this switch too.
    default:
        std::fprintf(out, "Internal error, unhandled unit type: %c.\n", unit);
        return size_argument_internal_error;
    }
    // Dividing the limit avoids overflowing the product. For K with base 1024 the largest accepted
    // value is 18014398509481983; one more would make 2^64.
    if (value > max_size / multiplier) {
        std::fprintf(out, "Invalid argument '%s' for -%c. Size must be less than %llu\n", text, option,
                     static_cast<unsigned long long>(max_size / multiplier));
        return size_argument_invalid;
    }
    if (bytes != nullptr) *bytes = value * multiplier;
    if (percent != nullptr) *percent = 0;
    return size_argument_ok;
}

}  // namespace zorb
