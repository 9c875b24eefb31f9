// The private temporary folder: made with mode 0700 when missing, used only when it
// is a real folder of this user with mode 0700 exactly.
#include "platform/Errors.h"
#include "platform/TempFolder.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

using namespace testsupport;

namespace {

// lstat does not follow a link, and the mask 07777 keeps the sticky, setuid and setgid bits, so
// 01700 is not taken for 0700. A name that cannot be looked up gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// PrepareTempFolder's verdict: 0 when accepted, else the error code.
int Verdict(const std::string& folder)
{
    try {
        // The slash makes a link harder to notice: a path that ends in one resolves to the folder
        // behind the link, even for lstat.
        platform::PrepareTempFolder(folder + "/");
        return 0;
    } catch (const EInOutError& error) {
        return error.ErrorCode;
    }
}

TEST(PrepareTempFolder, MissingFolderIsMadeWithMode0700WhateverTheUmask)
{
    // 0277 is the mask that tells: mkdir with 0700 would leave 0700 & ~0277 = 0500 under it, while
    // the other three take nothing from the owner's bits.
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(0), mode_t(0277)}) {
        TTempFolder dir;
        // The umask belongs to the whole process, so it is put back before the checks, and dir is
        // made before it changes.
        const mode_t old = ::umask(mask);
        const int verdict = Verdict(dir / "private");
        ::umask(old);
        EXPECT_EQ(verdict, 0) << "umask " << std::oct << mask;
        EXPECT_EQ(ModeOf(dir / "private"), 0700u) << "umask " << std::oct << mask;
    }
}

TEST(PrepareTempFolder, OnlyARealFolderOfThisUserWithMode0700)
{
    struct Case {
        const char* name;
        mode_t mode;     // of a real folder; 0 for the kinds below
        bool link = false, file = false;
        bool accepted = false;
    } cases[] = {
        {"0700", 0700, false, false, true},
        {"0750: the group may look in", 0750},
        {"0755", 0755},
        {"0701: others may enter", 0701},
        {"0770", 0770},
        {"0777", 0777},
        {"1700: sticky", 01700},
        {"0300: not even readable by its owner", 0300},
        {"a link to a folder of mode 0700", 0, true},
        {"a file", 0, false, true},
    };
    for (const auto& c : cases) {
        TTempFolder dir;
        const std::string path = dir / "private";
        if (c.link) {
            fs::create_directory(dir / "real");
            // The folder behind the link would pass by itself, so a refusal can only come from the
            // link.
            fs::permissions(dir / "real", fs::perms::owner_all, fs::perm_options::replace);
            fs::create_directory_symlink(dir / "real", path);
        } else if (c.file) {
            WriteFile(path, "x");
        } else {
            fs::create_directory(path);
            // Unlike the mode given at creation, chmod's is not cut by the umask, so the folder
            // gets exactly the bits in the table.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        EXPECT_EQ(Verdict(path) == 0, c.accepted) << c.name;
        // A refused folder is left as it was found.
        if (!c.link && !c.file) {
            EXPECT_EQ(ModeOf(path), c.mode) << c.name;
        }
    }
}

TEST(PrepareTempFolder, AnotherUsersFolderIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TTempFolder dir;
    const std::string path = dir / "private";
    fs::create_directory(path);
    // The mode is right and root could use the folder anyway, which leaves the owner as the reason
    // to refuse.
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(Verdict(path), EPERM);
}

} // namespace
