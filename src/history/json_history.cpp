// The JSON file that held the history before the database: read once, record
// by record, to carry it over, and written by tests and benchmarks that need
// one in the layout every earlier version wrote.
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "history/transfer_history.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Reads the file as a stream of events and hands each record over as soon as
// it is complete, so a history of any size is read in constant memory. What
// a record must hold: "version" with its four numbers, the three marks, and
// optionally "reservation" (null, or "endpoint" with host, port and user name,
// and "filename"). Members of other names are skipped, whatever they hold; a
// known member given twice, a missing one or one of the wrong type is damage.
// Of two records for the same path, both are handed over, the last one last.
class RecordReader final : public json::json_sax_t {
  public:
    explicit RecordReader(const TransferHistory::RecordSink& take) : take_(take) {}

    // Set when the sink refused a record: that failure, not damage, is the answer.
    std::optional<Error> refused;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t) override { return scalar(Other{}); }  // negative
    bool number_unsigned(number_unsigned_t v) override { return scalar(std::uint64_t(v)); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Other{}); }
    bool string(string_t& v) override { return scalar(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool key(string_t& k) override {
        if (frames_.back().kind == Kind::Top) path_ = path_from_text(k);
        frames_.back().key = field_of(frames_.back().kind, k);
        return true;
    }

    bool start_object(std::size_t) override {
        if (frames_.empty()) return push(Kind::Top);
        switch (frames_.back().kind) {
            case Kind::Skip:
                return push(Kind::Skip);
            case Kind::Top:
                record_ = Record{};
                return push(Kind::Record);
            default:
                break;
        }
        const Field f = frames_.back().key;
        if (f == Field::Unknown) return push(Kind::Skip);
        if (!see(f)) return false;
        if (f == Field::Version) return push(Kind::Version);
        if (f == Field::Reservation) {
            reservation_ = Reservation{};
            return push(Kind::Reservation);
        }
        if (f == Field::Endpoint) return push(Kind::Endpoint);
        return false;  // an object where a number, a mark or a text belongs
    }

    bool start_array(std::size_t) override {
        // Only a member the reader does not know may hold an array.
        if (frames_.empty() || frames_.back().kind == Kind::Top) return false;
        if (frames_.back().kind != Kind::Skip && frames_.back().key != Field::Unknown) return false;
        return push(Kind::Skip);
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }

    bool end_object() override {
        const Frame done = frames_.back();
        frames_.pop_back();
        auto has = [&](std::initializer_list<Field> fields) {
            for (Field f : fields)
                if (!(done.seen & bit(f))) return false;
            return true;
        };
        switch (done.kind) {
            case Kind::Version:
                return has({Field::Size, Field::ModifiedSecs, Field::ModifiedNanos, Field::Hash});
            case Kind::Endpoint:
                return has({Field::Host, Field::Port, Field::Username});
            case Kind::Reservation:
                if (!has({Field::Endpoint, Field::Filename})) return false;
                record_.reservation = reservation_;
                return true;
            case Kind::Record: {
                if (!has({Field::Version, Field::FtpConfirmed, Field::ReceiveLogged, Field::Processed}))
                    return false;
                if (auto taken = take_(path_, record_); !taken) {
                    refused = std::move(taken).error();
                    return false;
                }
                return true;
            }
            case Kind::Top:
                finished_ = true;
                return true;
            case Kind::Skip:
                return true;
        }
        return false;
    }

    bool finished() const { return finished_; }

  private:
    enum class Kind { Top, Record, Version, Reservation, Endpoint, Skip };
    enum class Field {
        Unknown,
        Version,
        FtpConfirmed,
        ReceiveLogged,
        Processed,
        Reservation,
        Size,
        ModifiedSecs,
        ModifiedNanos,
        Hash,
        Endpoint,
        Filename,
        Host,
        Port,
        Username
    };
    struct Frame {
        Kind kind;
        Field key = Field::Unknown;
        std::uint32_t seen = 0;
    };
    struct Other {};  // a value no known member takes: a negative or a fraction
    using Scalar = std::variant<std::nullptr_t, bool, std::uint64_t, std::string, Other>;

    static std::uint32_t bit(Field f) { return 1u << static_cast<unsigned>(f); }

    static Field field_of(Kind kind, std::string_view name) {
        struct Name {
            Kind kind;
            std::string_view name;
            Field field;
        };
        static constexpr Name kNames[] = {
            {Kind::Record, "version", Field::Version},
            {Kind::Record, "ftp_confirmed", Field::FtpConfirmed},
            {Kind::Record, "receive_logged", Field::ReceiveLogged},
            {Kind::Record, "processed", Field::Processed},
            {Kind::Record, "reservation", Field::Reservation},
            {Kind::Version, "size", Field::Size},
            {Kind::Version, "modified_secs", Field::ModifiedSecs},
            {Kind::Version, "modified_nanos", Field::ModifiedNanos},
            {Kind::Version, "hash", Field::Hash},
            {Kind::Reservation, "endpoint", Field::Endpoint},
            {Kind::Reservation, "filename", Field::Filename},
            {Kind::Endpoint, "host", Field::Host},
            {Kind::Endpoint, "port", Field::Port},
            {Kind::Endpoint, "username", Field::Username},
        };
        for (const auto& n : kNames)
            if (n.kind == kind && n.name == name) return n.field;
        return Field::Unknown;
    }

    bool push(Kind kind) {
        frames_.push_back(Frame{kind});
        return true;
    }

    // A known member seen for the first time in its object.
    bool see(Field f) {
        Frame& frame = frames_.back();
        if (frame.seen & bit(f)) return false;
        frame.seen |= bit(f);
        return true;
    }

    bool scalar(Scalar v) {
        if (frames_.empty()) return false;  // the file is a number, a text...
        const Kind kind = frames_.back().kind;
        if (kind == Kind::Skip) return true;
        if (kind == Kind::Top) return false;  // a record that is not an object
        const Field f = frames_.back().key;
        if (f == Field::Unknown) return true;
        if (!see(f)) return false;
        auto* number = std::get_if<std::uint64_t>(&v);
        auto* text = std::get_if<std::string>(&v);
        auto* mark = std::get_if<bool>(&v);
        switch (f) {
            case Field::FtpConfirmed:
                return mark && (record_.ftp_confirmed = *mark, true);
            case Field::ReceiveLogged:
                return mark && (record_.receive_logged = *mark, true);
            case Field::Processed:
                return mark && (record_.processed = *mark, true);
            case Field::Reservation:
                // Only null: no reservation.
                return std::holds_alternative<std::nullptr_t>(v) && (record_.reservation.reset(), true);
            case Field::Size:
                return number && (record_.version.size = *number, true);
            case Field::ModifiedSecs:
                return number && (record_.version.modified_secs = *number, true);
            case Field::ModifiedNanos:
                if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return false;
                record_.version.modified_nanos = static_cast<std::uint32_t>(*number);
                return true;
            case Field::Hash:
                return number && (record_.version.hash = *number, true);
            case Field::Filename:
                return text && (reservation_.filename = std::move(*text), true);
            case Field::Host:
                return text && (reservation_.endpoint.host = std::move(*text), true);
            case Field::Username:
                return text && (reservation_.endpoint.username = std::move(*text), true);
            case Field::Port:
                if (!number || *number > std::numeric_limits<std::uint16_t>::max()) return false;
                reservation_.endpoint.port = static_cast<std::uint16_t>(*number);
                return true;
            default:
                return false;  // a number, mark or text where an object belongs
        }
    }

    const TransferHistory::RecordSink& take_;
    std::vector<Frame> frames_;
    fs::path path_;
    Record record_;
    Reservation reservation_;
    bool finished_ = false;
};

// A file's bytes for the JSON reader, a chunk at a time, so a history of any
// size is never held whole. The reader takes a NUL byte for the end of the
// text, so whatever follows one would pass unseen: a NUL reaches it as 0x01,
// which JSON allows nowhere, and the file is refused as damaged.
class Chunks {
  public:
    explicit Chunks(const platform::ReadOnlyFile& file) : file_(file), buffer_(kChunk) {}

    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        Iterator() = default;
        explicit Iterator(Chunks* chunks) : chunks_(chunks && chunks->ready() ? chunks : nullptr) {}
        char operator*() const {
            const char c = chunks_->buffer_[chunks_->at_];
            return c == '\0' ? '\x01' : c;
        }
        Iterator& operator++() {
            ++chunks_->at_;
            if (!chunks_->ready()) chunks_ = nullptr;
            return *this;
        }
        bool operator==(const Iterator& other) const { return chunks_ == other.chunks_; }
        bool operator!=(const Iterator& other) const { return chunks_ != other.chunks_; }

      private:
        Chunks* chunks_ = nullptr;
    };

    // Why reading stopped early, if it did.
    const std::optional<Error>& failure() const { return failure_; }

  private:
    static constexpr std::size_t kChunk = 1 << 20;

    bool ready() {
        if (at_ < size_) return true;
        auto n = file_.read_at(offset_, buffer_.data(), buffer_.size());
        if (!n) {
            failure_ = std::move(n).error();
            return false;
        }
        offset_ += *n;
        at_ = 0;
        size_ = *n;
        return size_ > 0;
    }

    const platform::ReadOnlyFile& file_;
    std::vector<char> buffer_;
    std::uint64_t offset_ = 0;
    std::size_t at_ = 0, size_ = 0;
    std::optional<Error> failure_;
};

template <class Iterator>
Status read_records_from(Iterator first, Iterator last, const TransferHistory::RecordSink& take,
                         const std::optional<Error>* read_failure = nullptr) {
    RecordReader reader(take);
    bool ok = false;
    try {
        ok = json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (reader.refused) return std::move(*reader.refused);
    if (read_failure && *read_failure) return **read_failure;
    if (!ok || !reader.finished()) return fail(kHistoryDamaged);
    return {};
}

}  // namespace

Status TransferHistory::read_json(const platform::ReadOnlyFile& file, const RecordSink& take) {
    Chunks chunks(file);
    return read_records_from(Chunks::Iterator(&chunks), Chunks::Iterator(), take, &chunks.failure());
}

Status TransferHistory::read_json(std::string_view text, const RecordSink& take) {
    // The JSON reader takes a NUL byte for the end of the text, so whatever
    // follows one would pass unseen. A NUL never belongs in the file (inside
    // strings it is escaped): it is damage.
    if (text.find('\0') != std::string_view::npos) return fail(kHistoryDamaged);
    return read_records_from(text.begin(), text.end(), take);
}

Result<TransferHistory::Records> TransferHistory::parse(std::string_view text) {
    Records records;
    auto read = read_json(text, [&](const fs::path& file, const Record& r) -> Status {
        records[file] = r;
        return {};
    });
    if (!read) return std::move(read).error();
    return records;
}

namespace {

using ordered_json = nlohmann::ordered_json;

// One record as the file holds it. ordered_json keeps the members in the order
// they are put in, the order every version of the file has had (json would sort
// them). Numbers are unsigned integers and are written as such, in decimal.
ordered_json encode(const Record& r) {
    ordered_json out = ordered_json::object();
    out["version"] = {{"size", r.version.size},
                      {"modified_secs", r.version.modified_secs},
                      {"modified_nanos", r.version.modified_nanos},
                      {"hash", r.version.hash}};
    out["ftp_confirmed"] = r.ftp_confirmed;
    out["receive_logged"] = r.receive_logged;
    out["processed"] = r.processed;
    if (r.reservation) {
        const EndpointId& e = r.reservation->endpoint;
        out["reservation"] = {{"endpoint", {{"host", e.host}, {"port", e.port}, {"username", e.username}}},
                              {"filename", r.reservation->filename}};
    } else {
        out["reservation"] = nullptr;
    }
    return out;
}

}  // namespace

// The text is compact (no white space) with text other than ASCII written as
// UTF-8; a control character in a string is written in JSON's short form where
// it has one (\n, \t...) and as \u00XX otherwise.
Result<std::string> TransferHistory::serialize_member(const fs::path& file, const Record& r) {
    const std::string key = native_utf8(file);
    if (!is_valid_utf8(key)) return fail(kPathNotText);
    try {
        std::string out = ordered_json(key).dump();
        out += ':';
        out += encode(r).dump();
        return out;
    } catch (const json::type_error&) {
        return fail(kRecordNotText);
    }
}

Result<std::string> TransferHistory::serialize(const Records& records) {
    std::string out = "{";
    for (const auto& [file, r] : records) {
        auto member = serialize_member(file, r);
        if (!member) return std::move(member).error();
        if (out.size() > 1) out += ',';
        out += *member;
    }
    out += '}';
    return out;
}

}  // namespace norvelle
