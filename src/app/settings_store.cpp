#include "app/settings_store.hpp"

#include <system_error>

#include "base/text.hpp"
#include "platform/file_io.hpp"

namespace norvelle {
namespace fs = std::filesystem;

namespace {

// The program's own file is one flat object. Copying and writing a JSON value
// recurse once per level, so a file nested a hundred thousand levels deep
// would exhaust the stack at start-up; such a file is refused like any other
// that is not a settings object. 128 levels leave room for anything a person
// may have added by hand.
constexpr std::size_t kMaxNesting = 128;

// Reads through the text without building anything and stops at the first
// level too many.
class NestingCheck : public nlohmann::json::json_sax_t {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
    bool too_deep() const { return too_deep_; }

  private:
    bool enter() {
        too_deep_ = ++depth_ > kMaxNesting;
        return !too_deep_;
    }
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

bool too_deep(const std::string& text) {
    NestingCheck check;
    nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, /*strict=*/true);
    return check.too_deep();
}

}  // namespace

SettingsStore::SettingsStore(fs::path file, nlohmann::json content)
    : file_(std::move(file)), current_(content), saved_(std::move(content)) {}

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(fs::path file) {
    bool missing = false;
    auto text = read_whole_file(file, &missing);
    nlohmann::json content = nlohmann::json::object();
    if (!text) {
        if (!missing) return fail(path_to_text(file) + ": " + text.error().message);
    } else {
        if (too_deep(*text))
            return fail(path_to_text(file) + ": nested deeper than " + std::to_string(kMaxNesting) +
                        " levels");
        content = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (!content.is_object()) return fail(path_to_text(file) + ": not a JSON object");
    }
    return std::shared_ptr<SettingsStore>(new SettingsStore(std::move(file), std::move(content)));
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = current_.find(key);
    if (it == current_.end()) return std::nullopt;
    return *it;
}

void SettingsStore::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    current_[key] = std::move(value);
}

Status SettingsStore::save() {
    std::lock_guard lock(mutex_);
    return save_locked();
}

Status SettingsStore::set_and_save(const std::vector<std::pair<std::string, nlohmann::json>>& values) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : values) current_[key] = value;
    return save_locked();
}

Status SettingsStore::save_locked() {
    auto result = [&]() -> Status {
        std::error_code ec;
        if (file_.has_parent_path()) {
            fs::create_directories(file_.parent_path(), ec);
            if (ec) return fail(ec.message());
        }
        return replace_file_synced(file_,
                                   current_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }();
    if (result)
        saved_ = current_;
    else
        current_ = saved_;
    return result;
}

}  // namespace norvelle
