// Reads of the desktop that both automations share: the canonical path of
// the document that a window shows.
#include "automation_fixtures.h"
#include "desktop_reads.h"

using namespace velmarine::logic_sync;
using namespace sync_test;
namespace dk = velmarine::desktop;

// Checks which desktop values canonicalDocument turns into a canonical path: only a text value
// holding a file URL for an existing file, with the host ignored, percent escapes decoded, links
// resolved and a package's trailing slash dropped, while every other value and a null pointer give
// nothing.
TEST_F(StateTest, CanonicalDocumentResolvesFileUrlsOnly) {
    // The alias link points at the test folder, so alias/Set.als must come back as liveSet itself,
    // not as the path written in the URL.
    std::filesystem::create_directory_symlink(dir.path(), dir / "alias");
    // The name holds a space and a literal percent sign, so fileURL has to escape both and
    // canonicalDocument has to decode them back.
    writeFile(dir / "with space%.als", "x");
    struct Case { const char* name; dk::Value value; std::optional<std::string> expected; };
    const Case cases[] = {
        {"plain file URL", dk::Value::ofText("file://" + liveSet), liveSet},
        {"percent escapes", dk::Value::ofText(dk::fileURL(dir / "with space%.als")), dir / "with space%.als"},
        {"localhost", dk::Value::ofText("file://localhost" + liveSet), liveSet},
        {"another host", dk::Value::ofText("file://server" + liveSet), liveSet},
        {"through a link", dk::Value::ofText("file://" + dir.path() + "/alias/Set.als"), liveSet},
        {"trailing slash of a package", dk::Value::ofText("file://" + logicProject + "/"), logicProject},
        {"dot components", dk::Value::ofText("file://" + dir.path() + "/./x/../Set.als"), std::nullopt},
        {"missing file", dk::Value::ofText("file://" + dir.path() + "/None.als"), std::nullopt},
        {"not a file URL", dk::Value::ofText("https://example.com" + liveSet), std::nullopt},
        {"bare path", dk::Value::ofText(liveSet), std::nullopt},
        {"broken escape", dk::Value::ofText("file://" + dir.path() + "/Set%2.als"), std::nullopt},
        {"a URL value, not a text", dk::Value::ofUrl("file://" + liveSet), std::nullopt},
        {"a number", dk::Value::ofNumber(1), std::nullopt},
        {"nothing", dk::Value::nothing(), std::nullopt},
    };
    // Streaming the case name makes a failing expectation say which case broke.
    for (const Case& c : cases) EXPECT_EQ(canonicalDocument(&c.value), c.expected) << c.name;
    EXPECT_EQ(canonicalDocument(nullptr), std::nullopt);
    // ".." through an existing folder resolves like the file system does.
    dk::Value dots = dk::Value::ofText("file://" + logicProject + "/../Set.als");
    // Here the folder before the dots exists, while in the dot-components case x is never created
    // by this test, so that path gives nothing.
    EXPECT_EQ(canonicalDocument(&dots), liveSet);
}
