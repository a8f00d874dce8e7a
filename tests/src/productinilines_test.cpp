// The typed product ini lines: what the plan accepts from a line, why it
// refuses one, and the exact values the publisher writes.
#include "productinilines.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

TEST(ProductIniLinesTest, FileLines)
{
    const struct {
        const char *what;
        QString key;
        QString value;
        bool accepted;
        QString rejection;
        ProductFileLine expected;
    } cases[] = {
        {"plain file", "bin/tool", " abc ::12", true, "",
         {"bin/tool", "abc", 12, false, "", 0, ""}},
        {"packed file", "lib/x._lzma2_", "d1::7::d2::30::lib/x", true, "",
         {"lib/x._lzma2_", "d1", 7, true, "d2", 30, "lib/x"}},
        {"five fields with an empty target", "a.gz", "d1::7::d2::30::", true, "",
         {"a.gz", "d1", 7, true, "d2", 30, ""}},
        {"size that is no number", "a", "d::many", true, "", {"a", "d", 0, false, "", 0, ""}},
        // Sizes are counted in qint64 further on, where a negative one means unknown.
        {"largest size", "a", "d::9223372036854775807", true, "",
         {"a", "d", 9223372036854775807ull, false, "", 0, ""}},
        {"size of 2^63", "a", "d::9223372036854775808", false,
         "the size 9223372036854775808 is too large", {}},
        {"size of 2^64-1", "a", "d:: 18446744073709551615", false,
         "the size 18446744073709551615 is too large", {}},
        {"size past 64 bits", "a", "d::18446744073709551616", false,
         "the size 18446744073709551616 is too large", {}},
        {"target size of 2^63", "a._lzma2_", "d::1::e::9223372036854775808::a", false,
         "the size 9223372036854775808 is too large", {}},
        {"one field", "a", "d", false, "a file line has 2 or 5 fields, not 1", {}},
        {"three fields", "a", "d::1::x", false, "a file line has 2 or 5 fields, not 3", {}},
        {"six fields", "a", "d::1::x::2::t::u", false, "a file line has 2 or 5 fields, not 6", {}},
        {"key leaving the directory", "../a", "d::1", false, "its name leaves the directory", {}},
        {"absolute key", "/etc/a", "d::1", false, "its name leaves the directory", {}},
        {"target leaving the installation", "a._lzma2_", "d::1::e::2::../../a", false,
         "its target path leaves the installation", {}},
        {"absolute target", "a._lzma2_", "d::1::e::2::/usr/a", false,
         "its target path leaves the installation", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QString rejection;
        const std::optional<ProductFileLine> line =
            ProductIniLines::parseFileLine({c.key, c.value}, &rejection);
        ASSERT_EQ(line.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(rejection, c.rejection);
            continue;
        }
        EXPECT_EQ(line->key, c.expected.key);
        EXPECT_EQ(line->digest, c.expected.digest);
        EXPECT_EQ(line->size, c.expected.size);
        EXPECT_EQ(line->hasTargetFields, c.expected.hasTargetFields);
        EXPECT_EQ(line->targetDigest, c.expected.targetDigest);
        EXPECT_EQ(line->targetSize, c.expected.targetSize);
        EXPECT_EQ(line->targetPath, c.expected.targetPath);
    }
}

TEST(ProductIniLinesTest, PatchLines)
{
    const struct {
        const char *what;
        QString key;
        QString value;
        bool accepted;
        QString rejection;
        ProductPatchLine expected;
    } cases[] = {
        {"patch", "lib/x.0123_patch_", " p ::240:: b ::1000::lib/x", true, "",
         {"lib/x.0123_patch_", "p", 240, "b", 1000, "lib/x"}},
        {"two fields", "x_patch_", "p::240", false, "a patch line has 5 fields, not 2", {}},
        {"largest size", "x_patch_", "p::9223372036854775807::b::2::x", true, "",
         {"x_patch_", "p", 9223372036854775807ull, "b", 2, "x"}},
        {"size of 2^63", "x_patch_", "p::9223372036854775808::b::2::x", false,
         "the size 9223372036854775808 is too large", {}},
        {"base size of 2^64-1", "x_patch_", "p::1::b::18446744073709551615::x", false,
         "the size 18446744073709551615 is too large", {}},
        {"empty target", "x_patch_", "p::1::b::2::", false,
         "its target path leaves the installation", {}},
        {"target leaving the installation", "x_patch_", "p::1::b::2::../x", false,
         "its target path leaves the installation", {}},
        {"key leaving the directory", "../x_patch_", "p::1::b::2::x", false,
         "its name leaves the directory", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QString rejection;
        const std::optional<ProductPatchLine> line =
            ProductIniLines::parsePatchLine({c.key, c.value}, &rejection);
        ASSERT_EQ(line.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(rejection, c.rejection);
            continue;
        }
        EXPECT_EQ(line->key, c.expected.key);
        EXPECT_EQ(line->digest, c.expected.digest);
        EXPECT_EQ(line->size, c.expected.size);
        EXPECT_EQ(line->baseDigest, c.expected.baseDigest);
        EXPECT_EQ(line->baseSize, c.expected.baseSize);
        EXPECT_EQ(line->targetPath, c.expected.targetPath);
    }
}

TEST(ProductIniLinesTest, DeleteLines)
{
    const struct {
        QString key;
        QString value;
        bool accepted;
        int code;
    } cases[] = {
        {"old/file", "2", true, 2},
        {"x.so", " 12 ", true, 12},
        {"y", "two", true, 0},
        {"../outside", "1", false, 0},
        {".", "2", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        QString rejection;
        const std::optional<ProductDeleteLine> line =
            ProductIniLines::parseDeleteLine({c.key, c.value}, &rejection);
        ASSERT_EQ(line.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(rejection, "its path leaves the installation");
            continue;
        }
        EXPECT_EQ(line->path, c.key);
        EXPECT_EQ(line->code, c.code);
    }
}

// The publisher's values, field by field in the order the plan reads them.
TEST(ProductIniLinesTest, WrittenValuesReadBackUnchanged)
{
    const ProductFileLine packed{"lib/x._lzma2_", "cd", 56960, true, "td", 151344, "lib/x"};
    const ProductFileLine plain{"readme", "d", 6, false, "", 0, ""};
    const ProductPatchLine patch{"lib/x.0a_patch_", "pd", 240, "bd", 1000, "lib/x"};
    const ProductDeleteLine deletion{"old/file", 12};

    EXPECT_EQ(ProductIniLines::valueOf(packed), "cd::56960::td::151344::lib/x");
    EXPECT_EQ(ProductIniLines::valueOf(plain), "d::6");
    EXPECT_EQ(ProductIniLines::valueOf(patch), "pd::240::bd::1000::lib/x");
    EXPECT_EQ(ProductIniLines::valueOf(deletion), "12");

    const auto file = ProductIniLines::parseFileLine({packed.key, ProductIniLines::valueOf(packed)});
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->targetPath, packed.targetPath);
    EXPECT_EQ(file->targetSize, packed.targetSize);
    const auto readPatch =
        ProductIniLines::parsePatchLine({patch.key, ProductIniLines::valueOf(patch)});
    ASSERT_TRUE(readPatch.has_value());
    EXPECT_EQ(readPatch->baseDigest, patch.baseDigest);
    EXPECT_EQ(readPatch->baseSize, patch.baseSize);
}

TEST(ProductIniLinesTest, LineKinds)
{
    const struct {
        QString name;
        bool patchKey;
        bool deleteSection;
    } cases[] = {
        {"a.0123_patch_", true, false},
        {"a._lzma2_", false, false},
        {"a_patch_.txt", false, false},
        {"delete", false, true},
        {"delete_", false, false},
        {"Delete", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ProductIniLines::isPatchKey(c.name), c.patchKey) << c.name.toStdString();
        EXPECT_EQ(ProductIniLines::isDeleteSection(c.name), c.deleteSection)
            << c.name.toStdString();
    }
}

} // namespace
