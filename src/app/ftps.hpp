#pragma once
// FTPS for the receive service. The computer has a certificate authority of
// its own, the root, kept in the data folder for twenty years: a camera that
// imported it from a memory card trusts every server certificate the root
// signs. The service presents two of those, RSA and ECDSA, naming the
// computer as cameras reach it now; a start signs new ones when the
// computer has a name or an address they lack, or they near their end, and
// the root stays. The page shows the root's fingerprint; the root goes with
// every server certificate, so a client that lists the chain it got shows it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tls/tls.hpp"

namespace norvelle {

// Each file holds a private key and then its certificate, for the user alone.
inline constexpr const char* kRootFileName = "ftps-root.pem";
inline constexpr const char* kRsaServerFileName = "ftps-server-rsa.pem";
inline constexpr const char* kEcdsaServerFileName = "ftps-server-ecdsa.pem";
// Earlier versions kept one self-signed certificate and its key; the first
// start of this one makes a root and removes them.
inline constexpr const char* kLegacyCertificateFileName = "ftps-certificate.pem";
inline constexpr const char* kLegacyKeyFileName = "ftps-key.pem";

// Cameras import the root once; it outlives the computer.
inline constexpr int kRootValidDays = 20 * 365 + 5;
// A server certificate lasts 397 days, the most some clients accept from any
// authority, and is replaced (with a new key) 30 days before its end.
inline constexpr int kServerValidDays = 397;
inline constexpr int kReplaceDaysBeforeEnd = 30;

// The root as cameras look for it on a card, in the card's top folder: the
// same certificate as DER (ROOT.CER, as Windows writes .cer) and PEM.
struct CardFile {
    const char* name;
    bool der;
};
inline constexpr CardFile kRootCardFiles[] = {{"ROOT.CER", true}, {"ROOT.CRT", false}, {"ROOT.PEM", false}};

// The computer as a camera may name it: its host name and its LAN
// addresses, the one the page shows first.
struct ComputerNames {
    std::string host_name;
    std::vector<std::string> addresses;
};
ComputerNames computer_names();

// What the server certificates name for those: the shown address as the
// common name (the host name without one), the host name, its ".local" form
// and localhost, every address and 127.0.0.1.
tls::ServerNames server_names(const ComputerNames& names);

// Why a server certificate no longer names the computer ("" when it does):
// a name or address it lacks, or another common name. Names it has beyond
// those wanted do no harm and change nothing.
std::string names_outdated(const tls::CertificateFacts& facts, const tls::ServerNames& wanted);

struct ServiceCertificates {
    std::string root_pem;                // the root's certificate
    std::string fingerprint;             // the root's
    std::vector<tls::Identity> servers;  // RSA, then ECDSA, each chained to the root
    bool root_made = false;              // made just now
    // A stored root, or a stored server certificate, could not be used (a
    // damaged file) and was replaced just now: cameras that trusted it see a
    // new certificate and must be told to trust it again.
    bool root_replaced = false;
    bool server_replaced = false;
};

// The stored root's fingerprint; nothing when there is none or it cannot be read.
std::optional<std::string> stored_root_fingerprint(const std::filesystem::path& folder);

// The stored root, or a new one (stored first) when there is none or it
// cannot sign any more. A root file that exists but cannot be read is an
// error: replacing it would turn away every camera that imported it.
// `replaced`: set when a stored root was there but could not be used.
Result<tls::Identity> load_or_make_root(const std::filesystem::path& folder, bool* made = nullptr,
                                        bool* replaced = nullptr);

// The root and the server certificates for a start of the service: the
// stored ones, with server certificates signed anew (and stored) where
// they do not name `names` or near their end. Files of earlier versions are
// removed once these are stored.
Result<ServiceCertificates> load_or_make_certificates(const std::filesystem::path& folder,
                                                      const ComputerNames& names);

// A new root with new server keys and certificates, replacing the stored
// ones: every camera must import the root again.
Result<ServiceCertificates> renew_certificates(const std::filesystem::path& folder,
                                               const ComputerNames& names);

// Writes the root certificate into `card` under each of kRootCardFiles,
// replacing a file or link of that name (never writing through a link); the
// root is made first when there is none. Returns the names written.
Result<std::vector<std::string>> save_root_certificate(const std::filesystem::path& folder,
                                                       const std::filesystem::path& card);

}  // namespace norvelle
