// The launcher's own message window, in the parts that need no display: the
// display name, the Xauthority file, the wrapping, the requests and the bitmap.
#include "launcher/X11Message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace x11;

namespace {

struct DisplayCase {
    const char* Display;
    bool Valid;
    const char* Host;
    int Number;
    int Screen;
};

TEST(X11Message, ParseDisplay)
{
    const DisplayCase cases[] = {
        {":0", true, "", 0, 0},
        {":1.2", true, "", 1, 2},
        {"unix:3", true, "", 3, 0},
        {"localhost:10.0", true, "localhost", 10, 0},
        {"192.168.1.9:1", true, "192.168.1.9", 1, 0},
        {"", false, "", 0, 0},
        {"0", false, "", 0, 0},
        {":", false, "", 0, 0},
        {":x", false, "", 0, 0},
        {":1.", false, "", 0, 0},
        {":1x", false, "", 0, 0},
        {"host::0", false, "", 0, 0},
        {":70000", false, "", 0, 0},
    };
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.Display);
        const auto name = ParseDisplay(c.Display);
        ASSERT_EQ(name.has_value(), c.Valid);
        if (!name)
            continue;
        EXPECT_EQ(name->Host, c.Host);
        EXPECT_EQ(name->Number, c.Number);
        EXPECT_EQ(name->Screen, c.Screen);
    }
}

// One Xauthority entry, as xauth writes it (big-endian lengths).
std::string Entry(uint16_t family, const std::string& address, const std::string& number, const std::string& name,
                  const std::string& data)
{
    std::string e;
    auto put16 = [&](size_t v) {
        e.push_back(char(v >> 8));
        e.push_back(char(v & 0xff));
    };
    put16(family);
    for (const std::string* field : {&address, &number, &name, &data}) {
        put16(field->size());
        e += *field;
    }
    return e;
}

TEST(X11Message, FindCookie)
{
    const std::string other = Entry(256, "elsewhere", "1", "MIT-MAGIC-COOKIE-1", "other-machine");
    const std::string xdm = Entry(256, "reader-pc", "1", "XDM-AUTHORIZATION-1", "not-spoken");
    const std::string mine = Entry(256, "reader-pc", "1", "MIT-MAGIC-COOKIE-1", std::string("\x01\x00\xff", 3));
    const std::string display0 = Entry(256, "reader-pc", "0", "MIT-MAGIC-COOKIE-1", "display-zero");
    const std::string wild = Entry(65535, "", "2", "MIT-MAGIC-COOKIE-1", "any-machine");
    const std::string file = other + xdm + display0 + mine + wild;

    auto found = FindCookie(file, "reader-pc", 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, "MIT-MAGIC-COOKIE-1");
    EXPECT_EQ(found->Data, std::string("\x01\x00\xff", 3));
    found = FindCookie(file, "reader-pc", 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Data, "display-zero");
    found = FindCookie(file, "another-pc", 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Data, "any-machine");
    EXPECT_FALSE(FindCookie(file, "reader-pc", 3));
    EXPECT_FALSE(FindCookie("", "reader-pc", 1));
    // A file cut inside the entry that would match: nothing, and no read past its end.
    EXPECT_FALSE(FindCookie((other + mine).substr(0, other.size() + mine.size() - 2), "reader-pc", 1));
}

TEST(X11Message, WrapBreaksAtSpacesAndKeepsLineBreaks)
{
    struct Case {
        const char* Text;
        size_t Columns;
        std::vector<std::u32string> Lines;
    };
    const Case cases[] = {
        {"short", 20, {U"short"}},
        {"the cache folder cannot be made", 12, {U"the cache", U"folder", U"cannot be", U"made"}},
        {"/a/very/long/path/without/spaces", 10, {U"/a/very/lo", U"ng/path/wi", U"thout/spac", U"es"}},
        {"first line\nsecond\n\nafter a blank\n", 40, {U"first line", U"second", U"", U"after a blank"}},
        // Code points, not bytes: "é" is two bytes of UTF-8, one column.
        {"caf\xc3\xa9 caf\xc3\xa9", 4, {U"caf\u00e9", U"caf\u00e9"}},
        // Bytes that are no UTF-8 each become a question mark.
        {"a\xff\xc3z", 10, {U"a??z"}},
        {"tab\tstop", 20, {U"tab stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Wrap(c.Text, c.Columns), c.Lines);
    }
}

TEST(X11Message, PackBitmapFollowsTheServersFormat)
{
    // Pixels 0, 3 and 9 of a 10-pixel row; a second row with pixel 8 only.
    std::vector<std::vector<bool>> rows(2, std::vector<bool>(10, false));
    rows[0][0] = rows[0][3] = rows[0][9] = true;
    rows[1][8] = true;

    // The common format: least significant bit and byte first, 32-bit scanlines.
    EXPECT_EQ(PackBitmap(rows, 10, {true, true, 32, 32}),
              (std::vector<uint8_t>{0x09, 0x02, 0, 0, 0x00, 0x01, 0, 0}));
    // Most significant first, 8-bit units and padding.
    EXPECT_EQ(PackBitmap(rows, 10, {false, false, 8, 8}), (std::vector<uint8_t>{0x90, 0x40, 0x00, 0x80}));
    // Bits least significant first within a 32-bit unit stored most significant byte first.
    EXPECT_EQ(PackBitmap(rows, 10, {true, false, 32, 32}),
              (std::vector<uint8_t>{0, 0, 0x02, 0x09, 0, 0, 0x01, 0x00}));
    // 16-bit padding.
    EXPECT_EQ(PackBitmap(rows, 10, {true, true, 16, 16}), (std::vector<uint8_t>{0x09, 0x02, 0x00, 0x01}));
}

TEST(X11Message, Requests)
{
    const std::vector<uint8_t> anonymous = SetupRequest(std::nullopt);
    EXPECT_EQ(anonymous, (std::vector<uint8_t>{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const Cookie cookie{"MIT-MAGIC-COOKIE-1", std::string(16, '\x5a')};
    const std::vector<uint8_t> setup = SetupRequest(cookie);
    ASSERT_EQ(setup.size(), 12u + 20u + 16u);
    EXPECT_EQ(setup[6], 18);   // name length
    EXPECT_EQ(setup[8], 16);   // data length
    EXPECT_EQ(std::string(setup.begin() + 12, setup.begin() + 30), "MIT-MAGIC-COOKIE-1");
    EXPECT_EQ(setup[30], 0);
    EXPECT_EQ(setup[32], 0x5a);

    const std::vector<uint8_t> atom = InternAtom("WM_PROTOCOLS");
    EXPECT_EQ(atom, (std::vector<uint8_t>{16, 0, 5, 0, 12, 0, 0, 0, 'W', 'M', '_', 'P', 'R', 'O', 'T', 'O', 'C',
                                          'O', 'L', 'S'}));

    const std::vector<uint8_t> property = ChangeProperty(0x00400001, 0x10d, 4, 32, {0x2e, 0x01, 0, 0});
    EXPECT_EQ(property, (std::vector<uint8_t>{18, 0, 7, 0, 0x01, 0, 0x40, 0, 0x0d, 0x01, 0, 0, 4, 0, 0, 0, 32, 0, 0,
                                              0, 1, 0, 0, 0, 0x2e, 0x01, 0, 0}));
    // Text of format 8: its length in bytes, padded to four.
    const std::vector<uint8_t> name = ChangeProperty(1, 39, 31, 8, {'B', 'o', 'o', 'k', '!'});
    EXPECT_EQ(name.size(), 24u + 8u);
    EXPECT_EQ(name[2], 8);
    EXPECT_EQ(name[20], 5);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    Put16(b, at, uint16_t(v));
    Put16(b, at + 2, uint16_t(v >> 16));
}

// A server's answer: vendor "Test", one pixmap format, two screens, the first
// with one depth of two visuals.
std::vector<uint8_t> SetupBody()
{
    std::vector<uint8_t> b(32 + 4 + 8, 0);
    Put32(b, 4, 0x00400000);
    Put32(b, 8, 0x001fffff);
    Put16(b, 16, 4);
    Put16(b, 18, 65535);
    b[20] = 2;
    b[21] = 1;
    b[22] = 1;   // image byte order: most significant first
    b[23] = 0;
    b[24] = 32;
    b[25] = 32;
    b[26] = 8;
    b[27] = 255;
    b[32] = 'T', b[33] = 'e', b[34] = 's', b[35] = 't';
    auto screen = [&](uint32_t root, uint32_t white, uint16_t width, uint16_t height, uint8_t depths) {
        const size_t at = b.size();
        b.resize(at + 40, 0);
        Put32(b, at, root);
        Put32(b, at + 8, white);
        Put32(b, at + 12, 0);
        Put16(b, at + 20, width);
        Put16(b, at + 22, height);
        b[at + 39] = depths;
    };
    screen(0x100, 0xffffff, 1280, 1024, 1);
    const size_t depth = b.size();
    b.resize(depth + 8 + 2 * 24, 0);
    b[depth] = 24;
    Put16(b, depth + 2, 2);
    screen(0x200, 0xffff, 800, 600, 0);
    return b;
}

TEST(X11Message, ParseSetup)
{
    std::string why;
    auto setup = ParseSetup(1, SetupBody(), 0, why);
    ASSERT_TRUE(setup) << why;
    EXPECT_EQ(setup->IdBase, 0x00400000u);
    EXPECT_EQ(setup->IdMask, 0x001fffffu);
    EXPECT_EQ(setup->MaxRequestBytes, 65535u * 4);
    EXPECT_FALSE(setup->Bitmap.LsbByteFirst);
    EXPECT_TRUE(setup->Bitmap.LsbBitFirst);
    EXPECT_EQ(setup->Root, 0x100u);
    EXPECT_EQ(setup->Width, 1280);
    EXPECT_EQ(setup->Height, 1024);

    // The second screen lies behind the first one's depths and visuals.
    setup = ParseSetup(1, SetupBody(), 1, why);
    ASSERT_TRUE(setup) << why;
    EXPECT_EQ(setup->Root, 0x200u);
    EXPECT_EQ(setup->White, 0xffffu);
    EXPECT_EQ(setup->Width, 800);

    EXPECT_FALSE(ParseSetup(1, SetupBody(), 2, why));
    EXPECT_NE(why.find("screen"), std::string::npos);
    std::vector<uint8_t> cut = SetupBody();
    cut.resize(cut.size() - 10);
    EXPECT_FALSE(ParseSetup(1, cut, 1, why));
    EXPECT_NE(why.find("cut short"), std::string::npos);

    const std::string reason = "No protocol specified\n";
    EXPECT_FALSE(ParseSetup(0, std::vector<uint8_t>(reason.begin(), reason.end()), 0, why));
    EXPECT_EQ(why, "the display refused the connection: No protocol specified");
    EXPECT_FALSE(ParseSetup(2, {}, 0, why));
    EXPECT_NE(why.find("authorisation"), std::string::npos);
}

}  // namespace
