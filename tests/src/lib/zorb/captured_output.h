// What a printer wrote to a stream, as a string.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <class Printer>
std::string captured_output(Printer&& print) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    print(f);
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}
