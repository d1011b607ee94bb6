/*
 * Checks how program names are derived: SanitiseKey turns a path into an upper-case key,
 * DeriveProgramPaths builds every related name from the home directory and file name, FitName
 * shortens long names, and ResolveHome picks the home directory.
 */
#include "common/platform/paths.h"

#include <gtest/gtest.h>

#include "common/tests/test_support.h"

namespace kestrel::platform {
namespace {

TEST(Paths, SanitiseKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/gw", "_OPT_GW"},
        {"/opt/gw/kestrel", "_OPT_GW_KESTREL"},
        {"C:\\Gw\\Kestrel.exe", "C__GW_KESTREL_EXE"},
        {"/home/a.b/x-y", "_HOME_A_B_X-Y"},
        {"", ""},
    };
    // Letters become upper case and '/', '\', ':' and '.' each become '_', while '-' is kept.
    for (const auto& [in, out] : cases) EXPECT_EQ(SanitiseKey(in), out) << in;
}

TEST(Paths, DerivesEveryNameFromHomeAndFileName) {
    const ProgramPaths p = DeriveProgramPaths("/opt/gw/", "kestrel");
    EXPECT_EQ(p.full_path, "/opt/gw/kestrel");
    EXPECT_EQ(p.exe_dir, "/opt/gw");
    EXPECT_EQ(p.file_name, "kestrel");
    EXPECT_EQ(p.base_name, "kestrel");
    EXPECT_EQ(p.project_dir, "/opt/gw/xoproject");
    // The instance key sanitises the full path, the directory key the home directory without its
    // trailing slash.
    EXPECT_EQ(p.instance_key, "_OPT_GW_KESTREL");
    EXPECT_EQ(p.directory_key, "_OPT_GW");
    EXPECT_EQ(p.window_property, "_OPT_GW_KESTREL_WND");

    // Only the last extension is dropped from the base name.
    EXPECT_EQ(DeriveProgramPaths("/srv/a.b", "tool.v2.bin").base_name, "tool.v2");
    const ProgramPaths root = DeriveProgramPaths("/", "kestrelwatch");
    EXPECT_EQ(root.full_path, "/kestrelwatch");
    EXPECT_EQ(root.directory_key, "_");
}

TEST(Paths, FitNameKeepsShortNamesAndHashesLongOnes) {
    EXPECT_EQ(FitName("_OPT_GW_KESTREL", 255), "_OPT_GW_KESTREL");
    const std::string a(300, 'A');
    std::string b = a;
    b.back() = 'B';
    const std::string fa = FitName(a, 99);
    EXPECT_EQ(fa.size(), 99u);
    // A shortened name keeps the first 82 characters and fills the remaining 17 from the whole
    // name, so it is the same on every call.
    EXPECT_EQ(fa.substr(0, 82), a.substr(0, 82));
    EXPECT_EQ(fa, FitName(a, 99));  // the watchdog derives what the gateway derived
    EXPECT_NE(fa, FitName(b, 99));  // names that differ only past the cut stay apart
}

TEST(Paths, HomeComesFromOptionThenEnvironmentThenExecutable) {
    testing::TempDir dir;
    const std::string exe = OwnExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "common_platform_test");
    {
        testing::ScopedEnv env("KESTREL_HOME", dir.Path() + "/env/");
        // The option wins over the environment, and trailing slashes are stripped from either.
        EXPECT_EQ(ResolveHome("/opt/gw//"), "/opt/gw");
        EXPECT_EQ(ResolveHome(""), dir.Path() + "/env");
    }
    testing::ScopedEnv env("KESTREL_HOME", std::nullopt);
    EXPECT_EQ(ResolveHome(""), exe.substr(0, exe.rfind('/')));
}

}  // namespace
}  // namespace kestrel::platform
