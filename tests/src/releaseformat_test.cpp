// Which downloaded names are LZMA2 containers: only the extension after the
// last '.' counts, so a name that merely contains the marker is a plain file.
#include "releaseformat.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

TEST(ReleaseFormatTest, ContainerNames)
{
    const struct {
        QString name;
        bool container;
    } cases[] = {
        {"lib/x.so._lzma2_", true},
        {"._lzma2_", true},
        {"lib/x._lzma2_.gz", false},
        {"lib/x._lzma2", false},
        {"lib/x.0123_patch_", false},
        {"lib/x_lzma2_", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ReleaseFormat::isContainerName(c.name), c.container) << c.name.toStdString();
}

} // namespace
