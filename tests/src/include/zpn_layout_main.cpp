// The layout check as a plain program, for the 32-bit build (which has no test framework): it is
// compiled with the header's and zpn_layout.h's compile-time checks, runs the table lookup, and
// prints the layout fingerprint that the 64-bit test compares with its own.
#include "zpn_layout.h"

int main() {
    static char text[16384];
    size_t n = zpn_layout_fingerprint(text, sizeof(text));
    if (n + 1 >= sizeof(text)) {
        fprintf(stderr, "layout fingerprint truncated\n");
        return 1;
    }
    int faults = zpn_lookup_faults();
    if (faults) {
        fprintf(stderr, "%d codes not found by their own lookup\n", faults);
        return 1;
    }
    fputs(text, stdout);
    return 0;
}
