/*
 * Builds a P-256 certificate authority and server certificates signed by it, all in memory, and
 * turns them into PEM text. make_ca() and make_server_cert() work in the same order: make a key,
 * let new_cert() fill the shared fields, set the issuer, add extensions, and sign last, because
 * the signature covers everything set before it. The small bool helpers leave their reasons in
 * OpenSSL's error queue, and their callers collect them with openssl_error(). Owning handles free
 * whatever was built when a step returns early.
 */
#include "certificates.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <string_view>

namespace quorval::testing {
namespace {

constexpr long kOneHour = 60L * 60;
// In seconds, the unit X509_gmtime_adj takes: 30 * 24 * 3600 = 2,592,000.
constexpr long kValidity = 30L * 24 * kOneHour;

// The step that failed plus OpenSSL's queued reasons, oldest first.
FixtureError openssl_error(std::string_view step) {
  std::string message = "openssl: " + std::string(step);
  // ERR_get_error removes each entry it returns, so the loop ends at 0 and the next failure on
  // this thread starts with an empty queue.
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += "; ";
    message += text.data();
  }
  return FixtureError{std::move(message)};
}

std::expected<PkeyPtr, FixtureError> make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("generate P-256 key"));
  return key;
}

// A random positive 127-bit serial, so two certificates never share one.
bool set_random_serial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
  // Clearing the top bit (0xff becomes 0x7f) keeps the DER integer positive without an extra
  // leading zero byte, so it fits in 16 bytes.
  bytes[0] &= 0x7f;
  BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // Writes into the serial the certificate already owns, so the returned pointer must not be freed
  // here.
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_common_name(X509* cert, const std::string& common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The name belongs to the certificate and is edited in place. The first -1 takes the length from
  // the terminating NUL, the second appends the entry at the end.
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                    0) == 1;
}

// The fields every certificate here shares: v3, serial, validity from an hour
// ago (clock skew between peers) for thirty days, subject and public key.
std::expected<X509Ptr, FixtureError> new_cert(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("allocate certificate"));
  // Version numbers count from zero, so 2 means v3, which extensions require. The public key has
  // to be set here because the callers' "hash" key identifier is computed from it.
  bool ok = X509_set_version(cert.get(), 2) == 1 && set_random_serial(cert.get()) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kOneHour) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity) != nullptr &&
            set_common_name(cert.get(), common_name) && X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return std::unexpected(openssl_error("fill certificate fields"));
  return cert;
}

// Adds one extension written in OpenSSL's configuration syntax. Only fixed
// texts go through here; caller-supplied names are added as structures.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context tells OpenSSL whose key to use: "hash" reads the subject's public key, "keyid" the
  // issuer's key identifier. X509_add_ext stores a copy, so the handle still frees its own
  // extension.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool push_dns_name(GENERAL_NAMES* names, const std::string& dns_name) {
  GeneralNamePtr name(GENERAL_NAME_new());
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!name || text == nullptr) {
    ASN1_IA5STRING_free(text);
    return false;
  }
  // From here the name owns the text, so the failure return below frees both through the handle.
  // Before this call the text has to be freed by hand.
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
  if (ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) return false;
  return sk_GENERAL_NAME_push(names, name.release()) > 0;
}

bool push_ip_address(GENERAL_NAMES* names, const std::string& address) {
  ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(address.c_str());
  if (bytes == nullptr) return false;
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!name) {
    ASN1_OCTET_STRING_free(bytes);
    return false;
  }
  GENERAL_NAME_set0_value(name.get(), GEN_IPADD, bytes);
  return sk_GENERAL_NAME_push(names, name.release()) > 0;
}

bool add_subject_alt_names(X509* cert, const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ip_addresses) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  for (const auto& dns_name : dns_names) {
    if (!push_dns_name(names.get(), dns_name)) return false;
  }
  for (const auto& address : ip_addresses) {
    if (!push_ip_address(names.get(), address)) return false;
  }
  // Encodes the list into the certificate, so the handle keeps ownership of the names. The 0 marks
  // the extension as not critical.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::expected<std::string, FixtureError> drain(BIO* bio, std::string_view what) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the caller's
  // handle frees the BIO. An empty buffer counts as failure.
  long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return std::unexpected(openssl_error(what));
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<KeyAndCert, FixtureError> make_ca(const std::string& common_name) {
  auto key = make_key();
  if (!key) return std::unexpected(key.error());
  auto cert = new_cert(key->get(), common_name);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  // Issuer and subject are the same name, which makes this a root. The subject key identifier goes
  // in before the authority one, since the latter is taken from the issuer, here the same
  // certificate.
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
            add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE") &&
            add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            add_extension(c, c, NID_subject_key_identifier, "hash") &&
            add_extension(c, c, NID_authority_key_identifier, "keyid:always");
  if (!ok) return std::unexpected(openssl_error("add CA extensions"));
  // X509_sign returns the signature's size, not 1, so success is any positive value.
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return std::unexpected(openssl_error("self-sign CA"));
  return KeyAndCert{std::move(*key), std::move(*cert)};
}

std::expected<KeyAndCert, FixtureError> make_server_cert(const KeyAndCert& ca,
                                                         const std::vector<std::string>& dns_names,
                                                         const std::vector<std::string>& ip_addresses) {
  auto key = make_key();
  if (!key) return std::unexpected(key.error());
  // The first DNS name doubles as the common name; the list may be empty, in which case localhost
  // stands in.
  const std::string common_name = dns_names.empty() ? std::string("localhost") : dns_names.front();
  auto cert = new_cert(key->get(), common_name);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  X509* issuer = ca.cert.get();
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(issuer)) == 1 &&
            add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
            add_extension(c, issuer, NID_key_usage, "critical,digitalSignature") &&
            add_extension(c, issuer, NID_ext_key_usage, "serverAuth") &&
            add_extension(c, issuer, NID_subject_key_identifier, "hash") &&
            add_extension(c, issuer, NID_authority_key_identifier, "keyid:always");
  if (!ok) return std::unexpected(openssl_error("add server extensions"));
  if (!add_subject_alt_names(c, dns_names, ip_addresses)) {
    return std::unexpected(openssl_error("add subjectAltName"));
  }
  // Signed with the CA's key, while the certificate carries the new key made above. That is what
  // lets a client holding the CA certificate verify it.
  if (X509_sign(c, ca.key.get(), EVP_sha256()) <= 0)
    return std::unexpected(openssl_error("sign server cert"));
  return KeyAndCert{std::move(*key), std::move(*cert)};
}

std::expected<std::string, FixtureError> cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return std::unexpected(openssl_error("write PEM cert"));
  return drain(bio.get(), "read PEM cert");
}

std::expected<std::string, FixtureError> key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so a server can load it
  // without a prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error("write PEM key"));
  }
  return drain(bio.get(), "read PEM key");
}

}  // namespace quorval::testing
