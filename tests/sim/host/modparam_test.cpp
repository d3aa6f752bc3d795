// The loader's handling of module parameters, over the driver's own table and a small one of its
// own for what the driver's table does not have.
#include <cstring>
#include <string>
#include <vector>

#include "ctl/hostctl_module.h"
#include "devkit/params.h"
#include "support/host_test.h"

namespace {

// Each test starts with the driver's table bound and ends with no table bound and the variables'
// bytes put back. The variables are the driver's own globals, so without the restore one test's
// settings would show up in the defaults the next one checks.
class ModParam : public qtxtest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        for (const host_module_param &p : qtx_module_params) {
            // A string is saved as its whole buffer, so bytes behind the terminator come back too.
            // An int is saved by its type's size, because an int entry's size field need not be
            // filled in: the small tables below give 0.
            auto *b = static_cast<unsigned char *>(p.address);
            saved_.emplace_back(b, std::vector<unsigned char>(b, b + (p.type == HOST_PARAM_STRING ? p.size : sizeof(int))));
        }
        std::string error;
        // Binding comes after the saving, so the saved bytes are those from before any parameter
        // was touched.
        ASSERT_TRUE(hostctl::module_params_bind(qtx_module_params, qtx_module_param_count, &error)) << error;
    }
    void TearDown() override {
        std::string error;
        // WritableParameters binds a table on its own stack, which is gone by now, so the binding
        // must not outlive the test. A null table with a count of 0 unbinds.
        hostctl::module_params_bind(nullptr, 0, &error);
        for (auto &[p, bytes] : saved_) memcpy(p, bytes.data(), bytes.size());
        HostTest::TearDown();
    }
    // A failed read is reported but does not stop the test; the caller then compares whatever text
    // is left, normally an empty one.
    static std::string read(const std::string &name) {
        std::string text, error;
        EXPECT_TRUE(hostctl::module_param_read(name, &text, &error)) << error;
        return text;
    }

    std::vector<std::pair<unsigned char *, std::vector<unsigned char>>> saved_;
};

TEST_F(ModParam, SetsFromNameValueTexts) {
    struct row {
        std::string text;
        const char *name;
        std::string file;  // the parameter's file afterwards
    };
    // The rows run in order on the same variables with nothing reset between them. A file is
    // printed from the stored int, so "+7" reads back as 7 and "0XfF" as 255. The name ends at the
    // first '=', which is why include_devices can hold "a=b". One closing newline is dropped from
    // a number, while a string keeps its leading blank. The longest string, 4223 characters,
    // leaves one byte for the terminator.
    const row rows[] = {
        {"scsi_queue_depth=512", "scsi_queue_depth", "512\n"},
        {"strict_sync=-1", "strict_sync", "-1\n"},
        {"max_requests=+7", "max_requests", "7\n"},
        {"max_requests=0x10", "max_requests", "16\n"},
        {"max_requests=0XfF", "max_requests", "255\n"},
        {"max_requests=-0x10", "max_requests", "-16\n"},
        {"max_requests=010", "max_requests", "10\n"},  // no octal
        {"max_requests=2147483647", "max_requests", "2147483647\n"},
        {"max_requests=-2147483648", "max_requests", "-2147483648\n"},
        {"max_requests=-0x80000000", "max_requests", "-2147483648\n"},
        {"max_requests=9\n", "max_requests", "9\n"},
        {"exclude_devices=0000:03:00.0,0000:04:00.0", "exclude_devices", "0000:03:00.0,0000:04:00.0\n"},
        {"include_devices=a=b", "include_devices", "a=b\n"},
        {"preallocate_memory= *", "preallocate_memory", " *\n"},
        {"external_power_override=" + std::string(4223, 's'), "external_power_override", std::string(4223, 's') + "\n"},
    };
    for (const row &w : rows) {
        // The trace is cut to 60 characters because one row carries a value of 4223.
        SCOPED_TRACE(w.text.substr(0, 60));
        std::string error;
        EXPECT_TRUE(hostctl::module_params_set({w.text}, &error)) << error;
        EXPECT_EQ(read(w.name), w.file);
    }
    // Besides the file, the variable itself is checked. 9 comes from the last max_requests row,
    // "9\n".
    EXPECT_EQ(max_requests, 9);
    EXPECT_STREQ(include_devices, "a=b");

    // A string set later replaces all of an earlier, longer one.
    std::string error;
    ASSERT_TRUE(hostctl::module_params_set({"external_power_override=x"}, &error)) << error;
    EXPECT_STREQ(external_power_override, "x");
    // Index 0 holds the x and index 1 the terminator. Index 2 held an 's' from the long value of
    // the last row, so a zero here shows that the rest of the buffer is cleared as well.
    EXPECT_EQ(external_power_override[2], 0);
    // An empty value is a valid string, whereas for an int parameter the next test expects it to
    // be refused.
    ASSERT_TRUE(hostctl::module_params_set({"exclude_devices="}, &error)) << error;
    EXPECT_EQ(read("exclude_devices"), "\n");
}

TEST_F(ModParam, RefusesBadTextsAndChangesNothing) {
    struct row {
        std::string text;
        std::string message;  // part of the message
    };
    // The limits are tested one step outside: 2147483648 is one above the largest int, and 4224
    // characters would need 4225 bytes with the terminator. The last text is built with its
    // length, 16 for "exclude_devices=" plus 3, because a plain literal would end at the zero
    // byte.
    const row rows[] = {
        {"nosuch=1", "unknown parameter 'nosuch'"},
        {"=5", "unknown parameter ''"},
        {"Scsi_queue_depth=5", "unknown parameter 'Scsi_queue_depth'"},
        {"scsi_queue_depth", "'scsi_queue_depth' is given no value"},
        {"scsi_queue_depth=", "'' is not a number"},
        {"scsi_queue_depth=abc", "'abc' is not a number"},
        {"scsi_queue_depth= 5", "' 5' is not a number"},
        {"scsi_queue_depth=5 ", "'5 ' is not a number"},
        {"scsi_queue_depth=12abc", "is not a number"},
        {"scsi_queue_depth=1.5", "is not a number"},
        {"scsi_queue_depth=--5", "is not a number"},
        {"scsi_queue_depth=0x", "is not a number"},
        {"scsi_queue_depth=0x-5", "is not a number"},
        {"scsi_queue_depth=0xg", "is not a number"},
        {"scsi_queue_depth=-", "is not a number"},
        {"scsi_queue_depth=5\n\n", "is not a number"},
        {"scsi_queue_depth=2147483648", "'2147483648' is out of range (-2147483648 to 2147483647)"},
        {"scsi_queue_depth=-2147483649", "is out of range"},
        {"scsi_queue_depth=0x80000000", "is out of range"},
        {"scsi_queue_depth=99999999999999999999999999", "is out of range"},
        {"exclude_devices=" + std::string(4224, 'e'), "a value of 4224 characters is too long (at most 4223)"},
        {std::string("exclude_devices=a\0b", 19), "zero byte"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.text.substr(0, 60));
        std::string error;
        // A good text before the bad one is not applied either.
        EXPECT_FALSE(hostctl::module_params_set({"scsi_queue_depth=100", "exclude_devices=x", w.text}, &error));
        EXPECT_NE(error.find(w.message), std::string::npos) << error;
        // 256 and the empty string are the values from before the call. They still hold although
        // the first two texts were good ones, so the whole list has to be checked before any of it
        // is stored.
        EXPECT_EQ(scsi_queue_depth, 256);
        EXPECT_EQ(exclude_devices[0], 0);
    }
}

TEST_F(ModParam, LaterTextsWinAndReadsFollowTheVariable) {
    std::string error;
    // auto_attach appears twice in one list, which is accepted: the texts are applied from left to
    // right, so 0 is stored first and then replaced by 1.
    ASSERT_TRUE(hostctl::module_params_set({"auto_attach=0", "pellark_load_eb_map=0", "auto_attach=1"}, &error))
        << error;
    EXPECT_EQ(auto_attach, 1);
    EXPECT_EQ(pellark_load_eb_map, 0);
    // The driver changes its variables itself later; the file shows what the variable holds.
    auto_attach = 2;
    // The 2 was assigned directly, past the loader, so the read has to fetch the variable each
    // time and cannot return a remembered text.
    EXPECT_EQ(read("auto_attach"), "2\n");
    EXPECT_EQ(read("heap_max"), "536870912\n");
    EXPECT_EQ(read("qtx_dev_optimal_blk_size"), "32768\n");

    std::string text;
    EXPECT_FALSE(hostctl::module_param_read("nosuch", &text, &error));
    EXPECT_NE(error.find("unknown parameter 'nosuch'"), std::string::npos);
}

TEST_F(ModParam, ListsTheTableAndRefusesWritesToFixedParameters) {
    auto list = hostctl::module_params_list();
    // The count and the first and last names pin the driver's table and its order. A parameter
    // added to that table changes the number here and in MalformedTablesAreRefused.
    ASSERT_EQ(list.size(), 49u);
    EXPECT_EQ(list.front().name, "use_workqueue");
    EXPECT_EQ(list.back().name, "heap_initial");
    // Read-only concerns writes of the file after loading. module_params_set still changes these
    // same parameters, as the tests above do with scsi_queue_depth.
    for (const auto &p : list) EXPECT_FALSE(p.writable) << p.name;

    std::string error;
    EXPECT_FALSE(hostctl::module_param_write("scsi_queue_depth", "5", &error));
    EXPECT_NE(error.find("'scsi_queue_depth' is read-only"), std::string::npos) << error;
    EXPECT_EQ(scsi_queue_depth, 256);
}

TEST_F(ModParam, WritableParameters) {
    int level = 4;
    char tag[8] = "old";
    // The entries point at the locals above, so the results can be checked in the variables
    // directly. The size of tag counts its terminator: 8 bytes hold at most 7 characters.
    const host_module_param table[] = {
        {"level", HOST_PARAM_INT, &level, 0, HOST_PARAM_WRITABLE, "a level"},
        {"tag", HOST_PARAM_STRING, tag, sizeof tag, HOST_PARAM_WRITABLE, nullptr},
    };
    std::string error;
    // This replaces the table bound in SetUp instead of adding to it, so scsi_queue_depth is an
    // unknown name further down.
    ASSERT_TRUE(hostctl::module_params_bind(table, 2, &error)) << error;
    // What a write of the file brings, newline and all.
    EXPECT_TRUE(hostctl::module_param_write("level", "9\n", &error)) << error;
    EXPECT_EQ(level, 9);
    // A refused write leaves the value of the last good one, here 9; the same holds for tag after
    // the text of 8 characters.
    EXPECT_FALSE(hostctl::module_param_write("level", "nine", &error));
    EXPECT_EQ(level, 9);
    EXPECT_TRUE(hostctl::module_param_write("tag", "1234567", &error)) << error;
    EXPECT_STREQ(tag, "1234567");
    EXPECT_FALSE(hostctl::module_param_write("tag", "12345678", &error));
    EXPECT_NE(error.find("at most 7"), std::string::npos) << error;
    EXPECT_STREQ(tag, "1234567");
    EXPECT_FALSE(hostctl::module_param_write("scsi_queue_depth", "1", &error));
    EXPECT_NE(error.find("unknown parameter"), std::string::npos) << error;
    EXPECT_TRUE(hostctl::module_params_list()[0].writable);
    // A buffer filled to its end by the module still reads as one text.
    memset(tag, 'z', sizeof tag);
    // tag has no terminator now, so the read has to stop at the 8 bytes the table declares.
    EXPECT_EQ(read("tag"), "zzzzzzzz\n");
}

TEST_F(ModParam, MalformedTablesAreRefused) {
    int v = 0;
    char s[4] = "";
    struct row {
        host_module_param p[2];
        const char *message;
    };
    // Except in the "no variable" row, the first entry is good and the second is refused, which
    // shows that the check goes past the first entry. The string entry points at a real buffer but
    // declares size 0, and the declared size is what counts.
    const row rows[] = {
        {{{"a", HOST_PARAM_INT, &v, 0, 0, nullptr}, {"a", HOST_PARAM_INT, &v, 0, 0, nullptr}}, "declared twice"},
        {{{"a", HOST_PARAM_INT, &v, 0, 0, nullptr}, {nullptr, HOST_PARAM_INT, &v, 0, 0, nullptr}}, "no name"},
        {{{"a", HOST_PARAM_INT, &v, 0, 0, nullptr}, {"", HOST_PARAM_INT, &v, 0, 0, nullptr}}, "no name"},
        {{{"a", HOST_PARAM_INT, nullptr, 0, 0, nullptr}, {"b", HOST_PARAM_INT, &v, 0, 0, nullptr}}, "no variable"},
        {{{"a", HOST_PARAM_INT, &v, 0, 0, nullptr}, {"b", 2, &v, 0, 0, nullptr}}, "unknown type 2"},
        {{{"a", HOST_PARAM_INT, &v, 0, 0, nullptr}, {"b", HOST_PARAM_STRING, s, 0, 0, nullptr}}, "without a buffer"},
    };
    for (const row &w : rows) {
        std::string error;
        EXPECT_FALSE(hostctl::module_params_bind(w.p, 2, &error));
        EXPECT_NE(error.find(w.message), std::string::npos) << error;
    }
    // A refused table leaves the bound one in place.
    EXPECT_EQ(hostctl::module_params_list().size(), 49u);

    // Without a table every name is unknown, and an empty list of texts is fine.
    std::string error;
    // Binding no table succeeds, unlike the malformed ones above, and drops the driver's table
    // that had survived those refusals.
    ASSERT_TRUE(hostctl::module_params_bind(nullptr, 0, &error));
    EXPECT_TRUE(hostctl::module_params_list().empty());
    EXPECT_TRUE(hostctl::module_params_set({}, &error));
    EXPECT_FALSE(hostctl::module_params_set({"scsi_queue_depth=1"}, &error));
    EXPECT_NE(error.find("unknown parameter"), std::string::npos);
}

}  // namespace

namespace {

// The loader's configuration: only "options" lines of the module, in order, with the loader's
// comments, continuations, quotes and name spelling.
TEST(ModprobeConf, OptionsLinesOfTheModuleInOrder) {
    // Four lines give nothing: the comment, the other module's options, the blacklist line and the
    // bare "options". The quotes keep "a b" together as one value and are removed. The backslash
    // joins read_pipe_depth to the line before it, and qelmora_zorb counts as the same name as
    // qelmora-zorb.
    const std::string text =
        "# options qelmora-zorb auto_attach=5\n"
        "options qelmora-zorb auto_attach=0 preallocate_memory=,1234 \n"
        "options other_module auto_attach=7\n"
        "blacklist qelmora-zorb\n"
        "options qelmora_zorb qtx_affinity=\"a b\" \\\n"
        "  read_pipe_depth=64\n"
        "options\n";
    EXPECT_EQ(hostctl::module_options_in_text(text, "qelmora-zorb"),
              (std::vector<std::string>{"auto_attach=0", "preallocate_memory=,1234", "qtx_affinity=a b",
                                        "read_pipe_depth=64"}));
    // A missing folder counts as one without options and is not an error.
    EXPECT_TRUE(hostctl::module_options_from_folder("/nonexistent-folder", "qelmora-zorb").empty());
}

}  // namespace
