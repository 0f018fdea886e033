#include "heif_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace norvelle::jpeg_test {

namespace fs = std::filesystem;

Bytes heif_encode(const fs::path& input, const std::string& options, const std::string& name) {
    const fs::path out = input.parent_path() / (name + ".heic");
    const CommandResult made = run("heif-enc -q 90 " + options + " -o " + quote(out) + " " + quote(input));
    if (made.status != 0 || !fs::exists(out)) {
        ADD_FAILURE() << "heif-enc (Debian's libheif-examples; scripts/setup test installs it) failed: "
                      << made.output;
        return {};
    }
    return read_file(out);
}

fs::path deep_png(const Picture& picture, const std::string& curve, const Bytes& exif_tiff,
                  const std::string& name) {
    const fs::path dir = scratch_dir("deep_" + name);
    const fs::path raw = dir / "pixels.rgb", png = dir / (name + ".png"), exif = dir / "exif.tiff";
    write_file(raw, picture.pixels);
    std::string command =
        "python3 " + quote(fs::path(NORVELLE_JPEG_TEST_SOURCE_DIR) / "tests/jpeg_extractor/deep_png.py") +
        " " + quote(raw) + " " + std::to_string(picture.width) + " " + std::to_string(picture.height) + " " +
        curve + " " + quote(png);
    if (!exif_tiff.empty()) {
        write_file(exif, exif_tiff);
        command += " " + quote(exif);
    }
    const CommandResult made = run(command);
    if (made.status != 0) ADD_FAILURE() << "deep_png.py failed: " << made.output;
    return png;
}

namespace {

std::uint32_t be(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}

void put_be(Bytes& b, std::size_t at, int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v);
}

struct Box {
    std::size_t start = 0, body = 0, end = 0;  // body: after the header (and a full box's version and flags)
    std::string type;
};

// The boxes in [from, to); full boxes (meta and the like) are told by the caller.
std::vector<Box> boxes(const Bytes& b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    while (from + 8 <= to) {
        const std::size_t size = be(b, from, 4);
        if (size < 8 || from + size > to) return {};
        out.push_back({from, from + 8, from + size, std::string(b.begin() + from + 4, b.begin() + from + 8)});
        from += size;
    }
    return out;
}

const Box* find(const std::vector<Box>& list, const std::string& type) {
    for (const auto& box : list)
        if (box.type == type) return &box;
    return nullptr;
}

Bytes box_bytes(const std::string& type, const Bytes& body) {
    Bytes out(8);
    put_be(out, 0, 4, body.size() + 8);
    std::memcpy(out.data() + 4, type.data(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The property boxes libheif writes for an EXIF orientation, in their order.
std::vector<Bytes> transform_properties(int orientation) {
    auto irot = [](int ccw_quarters) { return box_bytes("irot", {static_cast<std::uint8_t>(ccw_quarters)}); };
    auto imir = [](bool left_right) {
        return box_bytes("imir", {static_cast<std::uint8_t>(left_right ? 1 : 0)});
    };
    switch (orientation) {
        case 2:
            return {imir(true)};
        case 3:
            return {irot(2)};
        case 4:
            return {imir(false)};
        case 5:
            return {irot(3), imir(true)};
        case 6:
            return {irot(3)};
        case 7:
            return {irot(3), imir(false)};
        case 8:
            return {irot(1)};
        default:
            return {};
    }
}

// Shifts the file offsets iloc gives for data stored after `after` by `delta`.
bool shift_locations(Bytes& b, const Box& iloc, std::size_t after, std::int64_t delta) {
    const int version = b[iloc.body];
    std::size_t p = iloc.body + 4;
    const int offset_size = b[p] >> 4, length_size = b[p] & 15, base_size = b[p + 1] >> 4;
    const int index_size = version >= 1 ? b[p + 1] & 15 : 0;
    p += 2;
    const int id_bytes = version < 2 ? 2 : 4;
    const std::uint32_t items = be(b, p, id_bytes);
    p += static_cast<std::size_t>(id_bytes);
    for (std::uint32_t i = 0; i < items; ++i) {
        p += static_cast<std::size_t>(id_bytes);
        int method = 0;
        if (version >= 1) {
            method = static_cast<int>(be(b, p, 2) & 15);
            p += 2;
        }
        p += 2;  // data reference index
        const std::size_t base_at = p;
        const std::uint64_t base = base_size ? be(b, p, base_size) : 0;
        p += static_cast<std::size_t>(base_size);
        const std::uint32_t extents = be(b, p, 2);
        p += 2;
        if (method == 0 && base != 0) {
            if (base >= after) put_be(b, base_at, base_size, base + delta);
        }
        for (std::uint32_t e = 0; e < extents; ++e) {
            p += static_cast<std::size_t>(index_size);
            if (method == 0 && base == 0 && offset_size > 0) {
                const std::uint64_t offset = be(b, p, offset_size);
                if (offset >= after) put_be(b, p, offset_size, offset + delta);
            }
            p += static_cast<std::size_t>(offset_size + length_size);
        }
        if (p > iloc.end) return false;
    }
    return true;
}

}  // namespace

std::optional<Bytes> with_transforms(const Bytes& heif, int orientation, bool thumbnails) {
    return with_properties(heif, transform_properties(orientation), thumbnails);
}

Bytes nclx_box(std::uint16_t primaries, std::uint16_t transfer, std::uint16_t matrix) {
    Bytes body = text("nclx") + Bytes(7);
    put_be(body, 4, 2, primaries);
    put_be(body, 6, 2, transfer);
    put_be(body, 8, 2, matrix);
    body[10] = 0x80;  // full range
    return box_bytes("colr", body);
}

std::optional<Bytes> with_properties(const Bytes& heif, const std::vector<Bytes>& properties,
                                     bool thumbnails) {
    const auto top = boxes(heif, 0, heif.size());
    const Box* meta = find(top, "meta");
    if (meta == nullptr) return std::nullopt;
    const auto children = boxes(heif, meta->body + 4, meta->end);
    const Box *pitm = find(children, "pitm"), *iprp = find(children, "iprp"), *iloc = find(children, "iloc"),
              *iref = find(children, "iref");
    if (pitm == nullptr || iprp == nullptr || iloc == nullptr || heif[pitm->body] != 0) return std::nullopt;
    std::set<std::uint32_t> targets{be(heif, pitm->body + 4, 2)};
    if (thumbnails && iref != nullptr && heif[iref->body] == 0) {
        for (const auto& ref : boxes(heif, iref->body + 4, iref->end))
            // from_item_ID, reference_count, to_item_ID...
            if (ref.type == "thmb" && be(heif, ref.body + 4, 2) == *targets.begin())
                targets.insert(be(heif, ref.body, 2));
    }
    const auto props = boxes(heif, iprp->body, iprp->end);
    const Box *ipco = find(props, "ipco"), *ipma = find(props, "ipma");
    if (ipco == nullptr || ipma == nullptr || (be(heif, ipma->body, 4) & 1) != 0 || heif[ipma->body] != 0)
        return std::nullopt;

    // ipco: its properties, then the new ones (indices count from 1).
    const std::size_t existing = boxes(heif, ipco->body, ipco->end).size();
    Bytes ipco_body(heif.begin() + ipco->body, heif.begin() + ipco->end);
    std::vector<std::uint8_t> added;
    for (const Bytes& p : properties) {
        ipco_body.insert(ipco_body.end(), p.begin(), p.end());
        added.push_back(static_cast<std::uint8_t>(existing + added.size() + 1));
    }
    if (existing + added.size() > 127) return std::nullopt;

    // ipma (version 0, 8-bit indices): each target's associations, then the new ones.
    Bytes ipma_body(heif.begin() + ipma->body, heif.begin() + ipma->body + 8);
    std::size_t p = ipma->body + 8;
    for (std::uint32_t e = 0, n = be(heif, ipma->body + 4, 4); e < n; ++e) {
        const std::uint32_t item = be(heif, p, 2);
        const std::size_t count = heif.at(p + 2);
        Bytes entry(heif.begin() + p, heif.begin() + p + 3 + count);
        if (targets.count(item)) {
            entry[2] = static_cast<std::uint8_t>(count + added.size());
            entry.insert(entry.end(), added.begin(), added.end());
        }
        ipma_body.insert(ipma_body.end(), entry.begin(), entry.end());
        p += 3 + count;
    }

    Bytes iprp_body;
    for (const auto& box : props) {
        if (box.type == "ipco") {
            const Bytes b = box_bytes("ipco", ipco_body);
            iprp_body.insert(iprp_body.end(), b.begin(), b.end());
        } else if (box.type == "ipma") {
            const Bytes b = box_bytes("ipma", ipma_body);
            iprp_body.insert(iprp_body.end(), b.begin(), b.end());
        } else {
            iprp_body.insert(iprp_body.end(), heif.begin() + box.start, heif.begin() + box.end);
        }
    }
    const Bytes new_iprp = box_bytes("iprp", iprp_body);
    const std::int64_t delta = std::int64_t(new_iprp.size()) - std::int64_t(iprp->end - iprp->start);

    Bytes out(heif.begin(), heif.begin() + meta->body + 4);
    for (const auto& box : children) {
        if (box.type == "iprp") {
            out.insert(out.end(), new_iprp.begin(), new_iprp.end());
            continue;
        }
        const std::size_t at = out.size();
        out.insert(out.end(), heif.begin() + box.start, heif.begin() + box.end);
        if (box.type == "iloc") {
            Box moved{at, at + 8, at + (box.end - box.start), "iloc"};
            if (!shift_locations(out, moved, meta->end, delta)) return std::nullopt;
        }
    }
    put_be(out, meta->start, 4, be(heif, meta->start, 4) + delta);
    out.insert(out.end(), heif.begin() + meta->end, heif.end());
    return out;
}

Bytes with_declared_size(Bytes heif, std::uint32_t width, std::uint32_t height) {
    for (std::size_t at = 4; at + 16 <= heif.size(); ++at) {
        if (std::memcmp(heif.data() + at, "ispe", 4) != 0) continue;
        put_be(heif, at + 8, 4, width);
        put_be(heif, at + 12, 4, height);
    }
    return heif;
}

}  // namespace norvelle::jpeg_test
