// The thirteen built-in pictures: each found by its exact name in its own half
// of the table, with its size, colour count and tone, icons with transparent
// surroundings; every other name gives an empty image and no message.
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>

#include <set>
#include <string>
#include <tuple>

#include "app/images.h"
#include "resources/wx_test_log.h"

namespace {

// Bitmaps are loaded with LoadBitmapByName, icons with LoadIconByName.
enum class Kind { Bitmap, Icon };
// Any applies no colour check; GreyOnly needs every opaque pixel to have r == g == b; the others
// need most strongly coloured pixels to lean toward that hue.
enum class Tone { Any, GreyOnly, Blue, Green, Orange };

struct ImageEntry {
    const char* name;
    Kind kind;
    int width;
    int height;
    int colours;  // entries of the XPM colour table, the transparent one included
    Tone tone;
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const ImageEntry& entry, std::ostream* os) { *os << entry.name; }

const ImageEntry kBuiltInImages[] = {
    {"bmp_save", Kind::Bitmap, 16, 16, 16, Tone::Any},
    {"bmp_add", Kind::Bitmap, 16, 16, 21, Tone::Any},
    {"bmp_borrar", Kind::Bitmap, 15, 15, 79, Tone::Any},
    {"bmp_buscar", Kind::Bitmap, 15, 15, 80, Tone::Any},
    {"bmp_plus", Kind::Bitmap, 16, 16, 44, Tone::Any},
    {"bmp_ok", Kind::Bitmap, 16, 16, 11, Tone::Any},
    {"bmp_cancel", Kind::Bitmap, 16, 16, 17, Tone::Any},
    {"bmp_open", Kind::Bitmap, 16, 16, 12, Tone::Any},
    {"bmp_logo", Kind::Bitmap, 276, 48, 30, Tone::GreyOnly},
    {"icon_main", Kind::Icon, 32, 32, 147, Tone::Blue},
    {"icon_notactive", Kind::Icon, 32, 32, 32, Tone::GreyOnly},
    {"icon_tbconn", Kind::Icon, 32, 32, 125, Tone::Green},
    {"icon_tbnoconn", Kind::Icon, 32, 32, 96, Tone::Orange},
};

// An icon is copied into a bitmap first, so both kinds reach wxImage the same way.
wxImage PixelsOf(const ImageEntry& entry) {
    if (entry.kind == Kind::Bitmap) return LoadBitmapByName(entry.name).ConvertToImage();
    wxBitmap bitmap;
    bitmap.CopyFromIcon(LoadIconByName(entry.name));
    return bitmap.ConvertToImage();
}

// A pixel counts as transparent if its alpha is fully transparent or, on a masked image, its
// colour equals the mask colour.
bool IsTransparent(const wxImage& image, int x, int y) {
    if (image.HasAlpha() && image.GetAlpha(x, y) == wxIMAGE_ALPHA_TRANSPARENT) return true;
    return image.HasMask() && image.GetRed(x, y) == image.GetMaskRed() &&
           image.GetGreen(x, y) == image.GetMaskGreen() && image.GetBlue(x, y) == image.GetMaskBlue();
}

class BuiltInImage : public ::testing::TestWithParam<ImageEntry> {
protected:
    // Draining the problems already logged means TearDown sees only those logged by this test.
    void SetUp() override { tavrel::testing::TakeWxProblems(); }
    void TearDown() override { EXPECT_TRUE(tavrel::testing::TakeWxProblems().empty()); }
};

TEST_P(BuiltInImage, IsFoundOnlyInItsOwnHalfOfTheTable) {
    const ImageEntry& entry = GetParam();
    if (entry.kind == Kind::Bitmap) {
        wxBitmap bitmap = LoadBitmapByName(entry.name);
        ASSERT_TRUE(bitmap.IsOk());
        EXPECT_EQ(bitmap.GetWidth(), entry.width);
        EXPECT_EQ(bitmap.GetHeight(), entry.height);
        // The other loader must not find the name, so the two halves of the table stay apart.
        EXPECT_FALSE(LoadIconByName(entry.name).IsOk());
    } else {
        wxIcon icon = LoadIconByName(entry.name);
        ASSERT_TRUE(icon.IsOk());
        EXPECT_EQ(icon.GetWidth(), entry.width);
        EXPECT_EQ(icon.GetHeight(), entry.height);
        EXPECT_FALSE(LoadBitmapByName(entry.name).IsOk());
    }
}

TEST_P(BuiltInImage, HasTheColourCountAndToneOfItsPurpose) {
    const ImageEntry& entry = GetParam();
    wxImage image = PixelsOf(entry);
    ASSERT_TRUE(image.IsOk());

    // Distinct opaque RGB triples; transparent pixels are left out here and counted once below.
    std::set<std::tuple<int, int, int>> colours;
    bool anyTransparent = false;
    int coloured = 0, inTone = 0;
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) {
            if (IsTransparent(image, x, y)) {
                anyTransparent = true;
                continue;
            }
            const int r = image.GetRed(x, y), g = image.GetGreen(x, y), b = image.GetBlue(x, y);
            colours.emplace(r, g, b);
            if (entry.tone == Tone::GreyOnly) {
                EXPECT_TRUE(r == g && g == b) << "not grey at " << x << "," << y;
                continue;
            }
            // A spread under 40 counts as near grey; r=200, g=190, b=170 has a spread of 30 and is
            // skipped, while r=220, g=120, b=40 (spread 180) counts.
            if (std::max({r, g, b}) - std::min({r, g, b}) < 40) continue;  // near grey or white
            ++coloured;
            if ((entry.tone == Tone::Blue && b > r && b > g) ||
                (entry.tone == Tone::Green && g > r && g > b) ||
                (entry.tone == Tone::Orange && r > g && g > b))
                ++inTone;
        }
    }
    // Distinct opaque colours plus one when any pixel is transparent must equal the XPM table
    // count, which includes its transparent entry.
    EXPECT_EQ(static_cast<int>(colours.size()) + (anyTransparent ? 1 : 0), entry.colours);
    if (entry.tone == Tone::Blue || entry.tone == Tone::Green || entry.tone == Tone::Orange) {
        ASSERT_GT(coloured, 0);
        // At least nine tenths of the coloured pixels must be in tone: 100 coloured pixels need 90
        // in tone.
        EXPECT_GE(inTone * 10, coloured * 9) << inTone << " of " << coloured << " coloured pixels in tone";
    }
}

// Each instance is named after its image, so the name shows in the test's identifier.
INSTANTIATE_TEST_SUITE_P(Table, BuiltInImage, ::testing::ValuesIn(kBuiltInImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuiltInIcons, HaveTransparentSurroundingsAndAnOpaqueMiddle) {
    for (const ImageEntry& entry : kBuiltInImages) {
        if (entry.kind != Kind::Icon) continue;
        SCOPED_TRACE(entry.name);
        wxImage image = PixelsOf(entry);
        ASSERT_TRUE(image.IsOk());
        const int w = image.GetWidth(), h = image.GetHeight();
        // All four corners must be transparent; the centre pixel below must not be.
        for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
            EXPECT_TRUE(IsTransparent(image, x, y)) << "corner " << x << "," << y;
        EXPECT_FALSE(IsTransparent(image, w / 2, h / 2));
    }
}

// The tray icon is set on every pass of the monitor: a picture is decoded
// once and every later lookup shares it, each name keeping its own picture.
TEST(BuiltInImageLookup, RepeatedLookupsShareOneDecodedPicturePerName) {
    // IsSameAs compares shared data, so it holds only when the second lookup returns the picture
    // already decoded.
    for (const ImageEntry& entry : kBuiltInImages) {
        SCOPED_TRACE(entry.name);
        if (entry.kind == Kind::Bitmap) {
            const wxBitmap first = LoadBitmapByName(entry.name);
            EXPECT_TRUE(LoadBitmapByName(entry.name).IsSameAs(first));
        } else {
            const wxIcon first = LoadIconByName(entry.name);
            EXPECT_TRUE(LoadIconByName(entry.name).IsSameAs(first));
        }
    }
    // Different names must not share one picture, even for images of the same kind and size.
    EXPECT_FALSE(LoadIconByName("icon_tbconn").IsSameAs(LoadIconByName("icon_tbnoconn")));
    EXPECT_FALSE(LoadBitmapByName("bmp_ok").IsSameAs(LoadBitmapByName("bmp_cancel")));
}

TEST(BuiltInImageLookup, OtherNamesGiveEmptyImagesAndNoMessage) {
    tavrel::testing::TakeWxProblems();
    // Case changes, added or missing characters, blanks, an extension and the empty string must
    // all miss.
    const char* const names[] = {
        "bmp_main",       // asked for by the certificate import dialog; not in the table
        "",               "BMP_SAVE", "Icon_Main", "bmp_save ", " icon_main", "bmp_sav",
        "icon_main.xpm",  "bmp_save\t", "icon_tbconnx",
    };
    for (const char* name : names) {
        EXPECT_FALSE(LoadBitmapByName(name).IsOk()) << '"' << name << '"';
        EXPECT_FALSE(LoadIconByName(name).IsOk()) << '"' << name << '"';
    }
    // A name with a NUL inside must not match its prefix.
    const wxString withNul("bmp_save\0x", 10);
    EXPECT_FALSE(LoadBitmapByName(withNul).IsOk());
    // Misses must log no wx problem at all.
    EXPECT_TRUE(tavrel::testing::TakeWxProblems().empty());
}

}  // namespace
