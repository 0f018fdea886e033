// A folder listed with the stamps of the files asked about, and a name's own
// stamp: what the hot folder's rescan compares from one pass to the next.
#include "platform/files.hpp"

#include <map>

#include "check.hpp"
#include "support.hpp"

using namespace norvelle;
using platform::EntryType;
namespace fs = std::filesystem;

namespace {

std::map<std::wstring, platform::ListedName> by_name(const platform::FolderListing& listing) {
    std::map<std::wstring, platform::ListedName> out;
    for (const auto& n : listing.names) out[n.name] = n;
    return out;
}

bool wants_jpg(const std::wstring& name) {
    return name.size() > 4 && name.substr(name.size() - 4) == L".jpg";
}

}  // namespace

TEST(Files, AListingGivesTypesAndTheStampsAskedFor) {
    wintest::TempDir tmp;
    const fs::path folder = tmp.path() / L"hot";
    wintest::write_file(folder / L"写真.jpg", "picture");
    wintest::write_file(folder / L"notes.txt", "text");
    wintest::write_file(folder / L"sub" / L"deeper.jpg", "below");

    auto listed = platform::list_folder(folder, wants_jpg);
    REQUIRE(std::holds_alternative<platform::FolderListing>(listed));
    const auto& listing = std::get<platform::FolderListing>(listed);
    const auto names = by_name(listing);
    CHECK_EQ(names.size(), std::size_t{3});  // no "." or "..", nothing from below
    REQUIRE(names.count(L"写真.jpg") && names.count(L"notes.txt") && names.count(L"sub"));
    CHECK(names.at(L"写真.jpg").type == EntryType::File);
    CHECK(names.at(L"notes.txt").type == EntryType::File);
    CHECK(names.at(L"sub").type == EntryType::Folder);
    CHECK(!names.at(L"notes.txt").stamp);
    CHECK(!names.at(L"sub").stamp);
    // The listing's stamp is the file's own, as stamp_of reads it.
    const auto& stamp = names.at(L"写真.jpg").stamp;
    REQUIRE(stamp);
    const auto own = platform::stamp_of(folder / L"写真.jpg");
    REQUIRE(std::holds_alternative<platform::FileStamp>(own));
    CHECK(*stamp == std::get<platform::FileStamp>(own));
    CHECK_EQ(stamp->size, std::uint64_t{7});

    // The folder's own stamp, as name_stamp reads it.
    const auto own_folder = platform::name_stamp(folder);
    CHECK(own_folder.type == EntryType::Folder);
    CHECK(own_folder.stamp == listing.stamp);
}

TEST(Files, WhatIsNoFolderIsNotListed) {
    wintest::TempDir tmp;
    wintest::write_file(tmp.path() / L"file.jpg", "x");
    for (const fs::path& path :
         {tmp.path() / L"gone", tmp.path() / L"gone" / L"below", tmp.path() / L"file.jpg"}) {
        SCOPE(path.string());
        auto listed = platform::list_folder(path, wants_jpg);
        REQUIRE(std::holds_alternative<platform::StampError>(listed));
        CHECK(std::get<platform::StampError>(listed) == platform::StampError::Missing);
    }
    CHECK(platform::name_stamp(tmp.path() / L"gone").type == EntryType::Missing);
    CHECK(platform::name_stamp(tmp.path() / L"file.jpg").type == EntryType::File);
}

// The host made root/link -> outside (a folder) before the run.
TEST(Files, ALinkToAFolderIsListedAsALinkAndNotListedThrough) {
    const fs::path fixture = wintest::host_fixture();
    if (fixture.empty()) SKIP("no host fixture with links");
    CHECK(platform::name_stamp(fixture / L"root" / L"link").type == EntryType::Link);
    auto through = platform::list_folder(fixture / L"root" / L"link", wants_jpg);
    REQUIRE(std::holds_alternative<platform::StampError>(through));
    CHECK(std::get<platform::StampError>(through) == platform::StampError::Missing);
    auto listed = platform::list_folder(fixture / L"root", wants_jpg);
    REQUIRE(std::holds_alternative<platform::FolderListing>(listed));
    const auto names = by_name(std::get<platform::FolderListing>(listed));
    REQUIRE(names.count(L"link"));
    CHECK(names.at(L"link").type == EntryType::Link);
}
