#include <gtest/gtest.h>

#include "kel/h5/file.hpp"
#include "kel_test/tempdir.hpp"

namespace h5 = kel::h5;

TEST(H5Groups, IsGroupTellsGroupsFromDatasetsAndMissingPaths) {
    kel_test::TempDir dir;
    h5::File f((dir / "g.h5").string(), h5::Mode::Create);
    h5::write_scalar(f.id(), "sample/name", "x");
    EXPECT_TRUE(h5::is_group(f.id(), "sample"));
    EXPECT_TRUE(h5::is_group(f.id(), "/"));
    EXPECT_FALSE(h5::is_group(f.id(), "sample/name"));
    EXPECT_FALSE(h5::is_group(f.id(), "missing"));
    EXPECT_FALSE(h5::is_group(f.id(), "missing/deeper"));
}
