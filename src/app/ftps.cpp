#include "app/ftps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "platform/lan_address.hpp"
#include "platform/local_time.hpp"

namespace norvelle {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";

struct ServerSlot {
    tls::KeyType type;
    const char* file;
};
constexpr ServerSlot kServerSlots[] = {{tls::KeyType::Rsa, kRsaServerFileName},
                                       {tls::KeyType::Ecdsa, kEcdsaServerFileName}};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A stored identity file: the key, then the certificate. Nothing when either
// is missing; the key never ends up in the certificate's text.
std::optional<tls::Identity> split_identity(const std::string& text) {
    const auto at = text.find(kCertificateBegin);
    if (at == std::string::npos || at == 0) return std::nullopt;
    tls::Identity identity{text.substr(0, at), text.substr(at), {}};
    if (!tls::key_fits(identity.key_pem, identity.certificate_pem)) return std::nullopt;
    return identity;
}

Status store_identity(const fs::path& file, const tls::Identity& identity) {
    return replace_file_synced(file, identity.key_pem + identity.certificate_pem);
}

Status make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

// The root's name as a camera lists it: the program, the computer when its
// name is plain ASCII, and the day it was made, which tells a renewed root
// from the one before.
std::string root_common_name() {
    std::string host = platform::host_name();
    const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.';
    });
    if (host.size() > 32) host.resize(32);
    return fmt::format("Norvelle root {}{}", plain ? host + " " : "",
                       platform::rfc3339_local_now().substr(0, 10));
}

Result<tls::Identity> make_root(const fs::path& folder) {
    auto root = tls::make_authority(root_common_name(), kRootValidDays);
    if (!root) return std::move(root).error();
    if (auto made = make_folder(folder); !made) return std::move(made).error();
    if (auto saved = store_identity(folder / kRootFileName, *root); !saved) return std::move(saved).error();
    if (auto print = tls::fingerprint(root->certificate_pem))
        log::get(log::kFtpServer)->info("made a new FTPS root certificate, SHA-256 fingerprint {}", *print);
    return root;
}

// Why the stored root cannot sign ("" when it can).
std::string unusable_root(const tls::Identity& root) {
    auto facts = tls::certificate_facts(root.certificate_pem);
    if (!facts) return facts.error().message;
    if (!facts->authority) return "it is not a certificate authority";
    if (facts->days_left <= kReplaceDaysBeforeEnd) return "it has ended or is about to";
    return {};
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Why a stored server certificate cannot serve this start ("" when it can),
// and whether its key may serve a new one: it may when only the names changed.
struct Verdict {
    std::string why;
    bool keep_key = false;
    bool damaged = false;  // not the ordinary course of names changing or an end nearing
};

Verdict judge_server(const tls::Identity& stored, const tls::Identity& root, tls::KeyType type,
                     const tls::ServerNames& wanted) {
    auto facts = tls::certificate_facts(stored.certificate_pem);
    if (!facts || facts->key_type != type) return {"the stored one cannot be used", false, true};
    if (!tls::signed_by(stored.certificate_pem, root.certificate_pem))
        return {"the root did not sign it", false, true};
    if (facts->days_left < kReplaceDaysBeforeEnd)
        return {fmt::format("it ends in {} days", facts->days_left)};
    return {names_outdated(*facts, wanted), true};
}

// One server certificate for the start: the stored one when it still names
// the computer, else one signed now (with the stored key when only the names
// changed), stored before it is used.
// `damaged` is set when a stored one was there but could not be used at all.
Result<tls::Identity> server_identity(const fs::path& folder, const tls::Identity& root,
                                      const ServerSlot& slot, const tls::ServerNames& wanted, bool fresh,
                                      bool& damaged) {
    std::string key;
    std::string why = fresh ? "the root is new" : "there is none";
    if (!fresh) {
        auto text = read_whole_file(folder / slot.file);
        auto stored = text ? split_identity(*text) : std::nullopt;
        if (text && !stored) {
            why = "the stored one cannot be used";
            damaged = true;
        }
        if (stored) {
            auto verdict = judge_server(*stored, root, slot.type, wanted);
            if (verdict.damaged) damaged = true;
            if (verdict.why.empty()) {
                stored->chain_pem = {root.certificate_pem};
                return std::move(*stored);
            }
            why = std::move(verdict.why);
            if (verdict.keep_key) key = std::move(stored->key_pem);
        }
    }
    if (key.empty()) {
        auto made = tls::make_key(slot.type);
        if (!made) return std::move(made).error();
        key = std::move(*made);
    }
    auto made = tls::sign_server_certificate(root, std::move(key), wanted, kServerValidDays);
    if (!made) return std::move(made).error();
    if (auto saved = store_identity(folder / slot.file, *made); !saved) return std::move(saved).error();
    log::get(log::kFtpServer)
        ->info("signed a new FTPS {} server certificate for {}, {}: {}",
               slot.type == tls::KeyType::Rsa ? "RSA" : "ECDSA", joined(wanted.dns_names),
               joined(wanted.ip_addresses), why);
    return made;
}

// The legacy files go once the new ones are stored; a failure to remove them
// costs nothing but a warning (they are read no more).
void remove_legacy_files(const fs::path& folder) {
    for (const char* name : {kLegacyKeyFileName, kLegacyCertificateFileName}) {
        std::error_code ec;
        if (fs::remove(folder / name, ec))
            log::get(log::kFtpServer)
                ->info("removed {}: the FTPS certificates are now signed by a root", name);
        else if (ec)
            log::get(log::kFtpServer)->warn("{} could not be removed: {}", name, ec.message());
    }
}

Result<ServiceCertificates> certificates_from(const fs::path& folder, tls::Identity root, bool fresh,
                                              const ComputerNames& names) {
    ServiceCertificates out;
    out.root_made = fresh;
    const tls::ServerNames wanted = server_names(names);
    for (const auto& slot : kServerSlots) {
        auto server = server_identity(folder, root, slot, wanted, fresh, out.server_replaced);
        if (!server) return std::move(server).error();
        out.servers.push_back(std::move(*server));
    }
    auto print = tls::fingerprint(root.certificate_pem);
    if (!print) return std::move(print).error();
    out.fingerprint = std::move(*print);
    out.root_pem = std::move(root.certificate_pem);
    remove_legacy_files(folder);
    return out;
}

}  // namespace

ComputerNames computer_names() {
    ComputerNames names;
    names.host_name = platform::host_name();
    for (const auto& a : platform::lan_lookup().addresses) names.addresses.push_back(a.address);
    return names;
}

tls::ServerNames server_names(const ComputerNames& names) {
    tls::ServerNames out;
    out.common_name = !names.addresses.empty()   ? names.addresses.front()
                      : !names.host_name.empty() ? names.host_name
                                                 : std::string("localhost");
    if (!names.host_name.empty()) {
        out.dns_names.push_back(names.host_name);
        if (names.host_name.find('.') == std::string::npos)
            out.dns_names.push_back(names.host_name + ".local");
    }
    out.dns_names.push_back("localhost");
    out.ip_addresses = names.addresses;
    if (!contains(out.ip_addresses, "127.0.0.1")) out.ip_addresses.push_back("127.0.0.1");
    return out;
}

std::string names_outdated(const tls::CertificateFacts& facts, const tls::ServerNames& wanted) {
    // Compared as tls::sign_server_certificate writes them: host names as
    // they are, an IPv4 address also among the DNS names.
    for (const auto& a : wanted.ip_addresses)
        if (!contains(facts.ip_addresses, a) ||
            (a.find(':') == std::string::npos && !contains(facts.dns_names, a)))
            return "it does not name " + a;
    for (const auto& n : wanted.dns_names)
        if (!contains(facts.dns_names, n)) return "it does not name " + n;
    if (facts.common_name != wanted.common_name)
        return fmt::format("its common name is {}, not {}", facts.common_name, wanted.common_name);
    return {};
}

std::optional<std::string> stored_root_fingerprint(const fs::path& folder) {
    auto text = read_whole_file(folder / kRootFileName);
    if (!text) return std::nullopt;
    const auto at = text->find(kCertificateBegin);
    if (at == std::string::npos) return std::nullopt;
    auto print = tls::fingerprint(std::string_view(*text).substr(at));
    if (!print) return std::nullopt;
    return *print;
}

Result<tls::Identity> load_or_make_root(const fs::path& folder, bool* made, bool* replaced) {
    if (made) *made = false;
    if (replaced) *replaced = false;
    bool missing = false;
    auto text = read_whole_file(folder / kRootFileName, &missing);
    if (!text && !missing) return fail(fmt::format("{}: {}", kRootFileName, text.error().message));
    if (text) {
        auto root = split_identity(*text);
        const std::string why = root ? unusable_root(*root) : "it holds no key and certificate that fit";
        if (why.empty()) return std::move(*root);
        log::get(log::kFtpServer)->warn("the stored FTPS root cannot be used ({}); making a new one", why);
        if (replaced) *replaced = true;
    }
    if (made) *made = true;
    return make_root(folder);
}

Result<ServiceCertificates> load_or_make_certificates(const fs::path& folder, const ComputerNames& names) {
    bool made = false, replaced = false;
    auto root = load_or_make_root(folder, &made, &replaced);
    if (!root) return std::move(root).error();
    auto out = certificates_from(folder, std::move(*root), made, names);
    if (out) out->root_replaced = replaced;
    return out;
}

Result<ServiceCertificates> renew_certificates(const fs::path& folder, const ComputerNames& names) {
    auto root = make_root(folder);
    if (!root) return std::move(root).error();
    return certificates_from(folder, std::move(*root), true, names);
}

Result<std::vector<std::string>> save_root_certificate(const fs::path& folder, const fs::path& card) {
    auto root = load_or_make_root(folder);
    if (!root) return std::move(root).error();
    auto der = tls::certificate_der(root->certificate_pem);
    if (!der) return std::move(der).error();
    std::vector<std::string> written;
    for (const auto& file : kRootCardFiles) {
        // Written beside the name and renamed over it: a link of that name is
        // replaced, its target never touched.
        if (auto saved = replace_file_synced(card / file.name, file.der ? *der : root->certificate_pem);
            !saved)
            return fail(fmt::format("{}: {}", file.name, saved.error().message));
        written.emplace_back(file.name);
    }
    log::get(log::kFtpServer)->info("saved the FTPS root certificate to {}", path_to_text(card));
    return written;
}

}  // namespace norvelle
