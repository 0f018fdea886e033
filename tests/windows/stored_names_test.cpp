// History keys come from the names as stored: a client's spelling in another
// letter case gives the same path.
#include "platform/stored_names.hpp"

#include "check.hpp"
#include "support.hpp"

using namespace norvelle;
namespace fs = std::filesystem;

TEST(StoredNames, SpelledAsOnDisk) {
    wintest::TempDir tmp;
    const fs::path root = tmp.path() / L"Root";
    wintest::write_file(root / L"DCIM" / L"100CANON" / L"IMG_0001.JPG", "x");
    wintest::write_file(root / L"写真" / L"Ä.jpg", "x");
    struct Row {
        fs::path given, expected;
    } rows[] = {
        {root / L"dcim/100canon/img_0001.jpg", root / L"DCIM/100CANON/IMG_0001.JPG"},
        {root / L"DCIM/100CANON/IMG_0001.JPG", root / L"DCIM/100CANON/IMG_0001.JPG"},
        {root / L"写真/ä.JPG", root / L"写真/Ä.jpg"},
        // What is not there keeps the client's spelling, below the part that is.
        {root / L"dcim/new/Img.jpg", root / L"DCIM/new/Img.jpg"},
        {root / L"dcim/*.jpg", root / L"DCIM/*.jpg"},
        // The root is never looked up, and a path outside it is left alone.
        {tmp.path() / L"root/dcim", tmp.path() / L"root/dcim"},
        {tmp.path() / L"other/x.jpg", tmp.path() / L"other/x.jpg"},
    };
    for (const auto& row : rows) {
        SCOPE(row.given.string());
        CHECK_EQ(platform::stored_path(root, row.given), row.expected);
    }
}
