#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "test_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

// Only a render node lets the web view draw on the GPU; a display-only card node does not.
TEST(Platform, GpuMeansARenderNode) {
    struct Case { const char* name; std::vector<const char*> nodes; bool gpu; };
    for (const auto& c : std::vector<Case>{
             {"render node", {"card0", "renderD128"}, true},
             {"card only", {"card0", "by-path"}, false},
             {"empty folder", {}, false},
         }) {
        test::TempDir dri;
        for (auto n : c.nodes) test::write_file(dri / n, "");
        EXPECT_EQ(platform::has_render_node(dri.path()), c.gpu) << c.name;
    }
    test::TempDir none;
    EXPECT_FALSE(platform::has_render_node(none / "missing"));
}
