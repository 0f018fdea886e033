// A camera's TLS as many have it: mbedTLS 2, verifying the server against one
// root certificate and the name it dialled.
//
//   mbedtls_client ftps HOST PORT ROOT [rsa]   AUTH TLS on an FTP control
//       connection, a handshake that verifies the server (only RSA suites with
//       "rsa"), then QUIT; prints "verified <suite>" and exits 0.
//   mbedtls_client verify ROOT CERTIFICATE NAME   checks a certificate file
//       against the root and the name without a connection.
//
// Either prints why it failed and exits 1. The root and the certificate may
// be PEM or DER.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string verify_text(uint32_t flags) {
    char text[512] = {};
    mbedtls_x509_crt_verify_info(text, sizeof text, "", flags);
    return text;
}

std::string error_text(int code) {
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

int verify(const char* root_file, const char* certificate_file, const char* name) {
    mbedtls_x509_crt root, certificate;
    mbedtls_x509_crt_init(&root);
    mbedtls_x509_crt_init(&certificate);
    int result = 1;
    if (mbedtls_x509_crt_parse_file(&root, root_file) != 0 ||
        mbedtls_x509_crt_parse_file(&certificate, certificate_file) != 0) {
        std::puts("cannot read the certificates");
    } else {
        uint32_t flags = 0;
        if (mbedtls_x509_crt_verify(&certificate, &root, nullptr, name, &flags, nullptr, nullptr) == 0) {
            std::puts("verified");
            result = 0;
        } else {
            std::printf("refused: %s", verify_text(flags).c_str());
        }
    }
    mbedtls_x509_crt_free(&certificate);
    mbedtls_x509_crt_free(&root);
    return result;
}

// Reads one FTP reply (single-line replies only, which is all this client
// meets before TLS) and tells whether its code is `code`.
bool reply_is(mbedtls_net_context* net, const char* code) {
    std::string line;
    unsigned char c = 0;
    while (line.size() < 512 && mbedtls_net_recv_timeout(net, &c, 1, 10000) == 1) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    std::printf("< %s", line.c_str());
    return line.rfind(code, 0) == 0;
}

int ftps(const char* host, const char* port, const char* root_file, bool rsa_only) {
    static const int kRsaSuites[] = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                                     MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                                     MBEDTLS_TLS_RSA_WITH_AES_128_GCM_SHA256, 0};
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt root;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&root);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    int result = 1;
    int r = 0;
    const char* step = "";
    auto failed = [&](const char* what, int code) {
        step = what;
        r = code;
        return code != 0;
    };
    if (failed("random", mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0)) ||
        failed("root", mbedtls_x509_crt_parse_file(&root, root_file)) ||
        failed("connect", mbedtls_net_connect(&net, host, port, MBEDTLS_NET_PROTO_TCP))) {
        std::printf("%s: %s\n", step, error_text(r).c_str());
    } else if (!reply_is(&net, "220") ||
               mbedtls_net_send(&net, reinterpret_cast<const unsigned char*>("AUTH TLS\r\n"), 10) != 10 ||
               !reply_is(&net, "234")) {
        std::puts("the server did not take AUTH TLS");
    } else if (failed("settings",
                      mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                  MBEDTLS_SSL_PRESET_DEFAULT))) {
        std::printf("%s: %s\n", step, error_text(r).c_str());
    } else {
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf, &root, nullptr);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        if (rsa_only) mbedtls_ssl_conf_ciphersuites(&conf, kRsaSuites);
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
        mbedtls_ssl_conf_read_timeout(&conf, 10000);
        if (failed("setup", mbedtls_ssl_setup(&ssl, &conf)) ||
            failed("name", mbedtls_ssl_set_hostname(&ssl, host)))
            std::printf("%s: %s\n", step, error_text(r).c_str());
        else if (failed("handshake", mbedtls_ssl_handshake(&ssl)))
            std::printf("handshake: %s; %s\n", error_text(r).c_str(),
                        verify_text(mbedtls_ssl_get_verify_result(&ssl)).c_str());
        else {
            std::printf("verified %s\n", mbedtls_ssl_get_ciphersuite(&ssl));
            const char quit[] = "QUIT\r\n";
            mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(quit), std::strlen(quit));
            mbedtls_ssl_close_notify(&ssl);
            result = 0;
        }
    }
    mbedtls_net_free(&net);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&root);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "verify" && argc == 5) return verify(argv[2], argv[3], argv[4]);
    if (mode == "ftps" && (argc == 5 || argc == 6))
        return ftps(argv[2], argv[3], argv[4], argc == 6 && std::string(argv[5]) == "rsa");
    std::fputs("usage: mbedtls_client ftps HOST PORT ROOT [rsa] | verify ROOT CERTIFICATE NAME\n", stderr);
    return 2;
}
