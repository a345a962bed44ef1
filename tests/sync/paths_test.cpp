#include "internal/sync/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace vornlet::sync {
namespace {

constexpr platform::NameRules kExact{};
constexpr platform::NameRules kFolding{true, false};

TEST(DefaultExcludes, HoldsTheEntriesInOrder) {
    const std::array<std::string_view, 33> want = {
        ".env",
        ".vornlet/",
        ".ssh/",
        ".aws/",
        ".talvex/",
        ".config/gcloud/",
        ".azure/",
        ".kube/",
        ".npmrc",
        ".pypirc",
        ".netrc",
        ".git-credentials",
        ".git/",
        ".DS_Store",
        "node_modules/",
        "vendor/",
        "target/",
        "build/",
        "dist/",
        "out/",
        ".gradle/",
        "__pycache__/",
        ".venv/",
        "venv/",
        ".pytest_cache/",
        ".mypy_cache/",
        ".tox/",
        ".vuk/",
        ".gnupg/",
        ".docker/config.json",
        ".config/gh/",
        ".password-store/",
        ".local/share/keyrings/",
    };
    EXPECT_EQ(kDefaultExcludes, want);
    EXPECT_EQ(kTempMarker, ".vornlet.tmp.");
    EXPECT_EQ(kTempMarker.size(), 13u);
}

TEST(DefaultExcluded, Table) {
    struct Case {
        std::string_view path;
        bool excluded;
    };
    const Case cases[] = {
        // Directory entries: the directory (tested with '/'), its contents,
        // and a top-level file of exactly that name.
        {"build/", true},
        {"build/x.o", true},
        {"build", true},
        {"build.gradle", false},
        {"src/build/x.o", false},
        {"src/build/", false},
        {".git", true},
        {".git/", true},
        {".git/config", true},
        {".gitignore", false},
        {".github/", false},
        {".github/ci.yml", false},
        {".vornlet/", true},
        {".vornlet/index.json", true},
        {"node_modules/", true},
        {"src/node_modules/", false},
        {"Node_Modules/", false},
        {"venv/", true},
        {".venv/", true},
        {"myvenv/", false},
        // Prefix entries: every top-level name that starts with them.
        {".env", true},
        {".env.local", true},
        {".env.production", true},
        {".envrc", true},
        {".envs/", true},
        {".envs/a", true},
        {"sub/.env", false},
        {".DS_Store", true},
        {"sub/.DS_Store", false},
        {".npmrc", true},
        {".netrc", true},
        {".git-credentials", true},
        // One directory under a top-level .config; the rest is scanned.
        {".config/gcloud/", true},
        {".config/gcloud/credentials.db", true},
        {".config/gcloud", true},
        {".config/", false},
        {".config/app.json", false},
        {".config/gcloudx", false},
        {"", false},
        {"a.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultExcluded(c.path, kExact), c.excluded) << c.path;
    }
}

// A sync started in the home folder meets the user's credential stores:
// none of them may leave the machine, while what a project keeps under the
// same top-level names still travels.
TEST(DefaultExcluded, CredentialStores) {
    struct Case {
        std::string_view what;
        std::string_view path;
        bool excluded;
    };
    const Case cases[] = {
        {.what = "the client's own key", .path = ".vuk/config.json", .excluded = true},
        {.what = "the client's folder", .path = ".vuk/", .excluded = true},
        {.what = "the legacy key file", .path = ".vuk/cdk", .excluded = true},
        {.what = "a file named like the folder", .path = ".vuk", .excluded = true},
        {.what = "a longer name", .path = ".vukx/a", .excluded = false},
        {.what = "a nested .vuk", .path = "home/.vuk/config.json", .excluded = false},
        {.what = "GnuPG's keys", .path = ".gnupg/private-keys-v1.d/k.key", .excluded = true},
        {.what = "GnuPG's folder", .path = ".gnupg/", .excluded = true},
        {.what = "Docker's credentials", .path = ".docker/config.json", .excluded = true},
        {.what = "the rest of .docker travels", .path = ".docker/Dockerfile", .excluded = false},
        {.what = ".docker itself is entered", .path = ".docker/", .excluded = false},
        {.what = "a file beside Docker's", .path = ".docker/config.json.bak", .excluded = false},
        {.what = "a folder named like it", .path = ".docker/config.json/", .excluded = false},
        {.what = "a nested .docker", .path = "svc/.docker/config.json", .excluded = false},
        {.what = "the folder as a file", .path = ".docker", .excluded = false},
        {.what = "gh's tokens", .path = ".config/gh/hosts.yml", .excluded = true},
        {.what = "gh's folder", .path = ".config/gh/", .excluded = true},
        {.what = "a file named like gh's folder", .path = ".config/gh", .excluded = true},
        {.what = "a longer name under .config", .path = ".config/ghostty/config", .excluded = false},
        {.what = "pass's store", .path = ".password-store/mail/me.gpg", .excluded = true},
        {.what = "keyrings", .path = ".local/share/keyrings/login.keyring", .excluded = true},
        {.what = "keyrings' folder", .path = ".local/share/keyrings/", .excluded = true},
        {.what = "the rest of .local/share", .path = ".local/share/fonts/a.ttf", .excluded = false},
        {.what = ".local/share itself", .path = ".local/share/", .excluded = false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultExcluded(c.path, kExact), c.excluded) << c.what << ": " << c.path;
    }
    // Where names fold case, the folded spellings are the same files.
    EXPECT_TRUE(DefaultExcluded(".Docker/Config.json", kFolding));
    EXPECT_FALSE(DefaultExcluded(".Docker/Config.json.bak", kFolding));
    EXPECT_TRUE(DefaultExcluded(".VUK/config.json", kFolding));
    EXPECT_FALSE(DefaultExcluded(".VUK/config.json", kExact));
}

// Where the file system takes "Build" for "build" (Windows), a remote
// "Build/x.o" would be written into the excluded "build": there the list
// and the marker compare without regard to ASCII letter case.
TEST(DefaultExcluded, FoldsLetterCaseOnlyWhereTheFileSystemDoes) {
    struct Case {
        std::string_view path;
        bool folded;  // excluded where names fold case; never excluded where they are exact
    };
    const Case cases[] = {
        {"Build/x.o", true},
        {"BUILD", true},
        {"builD/", true},
        {".Git/hooks/post-checkout", true},
        {".GIT", true},
        {".Vornlet/index.json", true},
        {"Node_Modules/", true},
        {".ENV.local", true},
        {".ds_store", true},
        {".Config/GCloud/credentials.db", true},
        {"Src/Build/x.o", false},
        {"Build.gradle", false},
        {".Github/ci.yml", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultExcluded(c.path, kFolding), c.folded) << c.path;
        EXPECT_FALSE(DefaultExcluded(c.path, kExact)) << c.path;
    }
    EXPECT_TRUE(DefaultExcluded("Build/deep/x.o", kFolding));
    EXPECT_FALSE(DefaultExcluded("Build/deep/x.o", kExact));
    EXPECT_TRUE(isTempName("d/.VORNLET.TMP.x", kFolding));
    EXPECT_FALSE(isTempName("d/.VORNLET.TMP.x", kExact));
    EXPECT_FALSE(scannablePath(".Git/config", kFolding));
    EXPECT_TRUE(scannablePath(".Git/config", kExact));
    // Leftovers to remove are only the names we make, exactly.
    EXPECT_FALSE(isOurTempName(".VORNLET.TMP.dl.1.2"));
}

TEST(ExcludedWithParents, TestsEveryLeadingDirectory) {
    EXPECT_TRUE(DefaultExcluded("build/x.o", kExact));
    EXPECT_TRUE(DefaultExcluded("build", kExact));
    EXPECT_TRUE(DefaultExcluded(".config/gcloud/a/b", kExact));
    EXPECT_TRUE(DefaultExcluded(".vornlet/index.json", kExact));
    EXPECT_FALSE(DefaultExcluded("src/build/x.o", kExact));
    EXPECT_FALSE(DefaultExcluded(".config/app.json", kExact));
    EXPECT_FALSE(DefaultExcluded("docs/.env", kExact));
}

TEST(IsTempName, LooksAtTheBaseNameOnly) {
    EXPECT_TRUE(isTempName(".vornlet.tmp.123"));
    EXPECT_TRUE(isTempName("a/b/.vornlet.tmp.x"));
    EXPECT_TRUE(isTempName(".vornlet.tmp."));
    EXPECT_FALSE(isTempName(".vornlet.tmp"));
    EXPECT_FALSE(isTempName("x.txt.vornlet.dl.tmp"));
    EXPECT_FALSE(isTempName(".vornlet.tmp.d/file"));
    EXPECT_FALSE(isTempName("a.vornlet.tmp.x"));
}

TEST(IsCanonicalSyncPath, Table) {
    using namespace std::string_literals;
    struct Case {
        std::string path;
        bool canonical;
    };
    const Case cases[] = {
        {"a.txt", true},
        {"docs/a.txt", true},
        {"a/b/c/d.txt", true},
        {"..a", true},
        {"a..", true},
        {".hidden", true},
        {"a/...", true},
        {"名前/ファイル.txt", true},
        {"ab:c", true},
        {"a:b", false},
        {"", false},
        {"/etc/passwd", false},
        {"//server/share/x", false},
        {"\\x", false},
        {"\\\\server\\share\\x", false},
        {"C:", false},
        {"C:x", false},
        {"c:/Windows/x", false},
        {"Z:\\x", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"a/./b", false},
        {"./a", false},
        {"a//b", false},
        {"a/", false},
        {"a\\..\\..\\x", false},
        {"a\\b", true},
        {"a\0b"s, false},
        {"\0"s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCanonicalSyncPath(c.path), c.canonical) << c.path;
    }
}

TEST(IgnoredRemotePath, CombinesTheThreeTests) {
    EXPECT_TRUE(scannablePath("src/main.c"));
    EXPECT_FALSE(scannablePath("../x"));
    EXPECT_FALSE(scannablePath(".git/config"));
    EXPECT_FALSE(scannablePath("a/.vornlet.tmp.9"));
}

}  // namespace
}  // namespace vornlet::sync
