#include <gtest/gtest.h>

#include "quorval/transport/doh.hpp"

namespace quorval::transport::doh {
namespace {

TEST(DohCertFailureText, RecognisesCertificateFailures) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"invalid peer certificate: UnknownIssuer", true},
      {"CERT has expired", true},
      {"NotValidForName", true},
      {"InvalidPeer", true},
      {"CausedAsEndEntity", true},
      {"UnknownRegistryDirectory", true},
      {"error:0A000086:SSL routines::certificate verify failed", true},
      {"X509 certificate routines", true},
      {"X509 V3 routines::bad ip address", true},
      {"TLS error", true},
      {"tls: handshake FAILURE", true},
      {"tls handshake eof", false},
      {"connection refused", false},
      {"certs revoked", false},  // "cert" without the trailing space
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(looks_like_tls_cert_failure(text), expected) << text;
  }
}

TEST(DohCertFailureText, OurOwnTlsErrorsQualify) {
  // What the HTTP client reports for a server with an unknown issuer.
  HttpError error{.kind = HttpErrorKind::Tls,
                  .url = "https://cloud.quorval.test/",
                  .detail = "tls handshake with cloud.quorval.test:443 failed: certificate verify failed"};
  EXPECT_TRUE(looks_like_tls_cert_failure(error.display()));
  HttpError refused{.kind = HttpErrorKind::Connect,
                    .url = "https://cloud.quorval.test/",
                    .detail = "connecting to cloud.quorval.test:443: Connection refused"};
  EXPECT_FALSE(looks_like_tls_cert_failure(refused.display()));
}

TEST(DohHostname, FromBrokerAddress) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mqtts://brokerhost:8883/mqtt", "brokerhost"},
      {"mqtts://user:secret@brokerhost:8883/mqtt", "brokerhost"},
      {"mqtts://us@er:pa@ss@brokerhost:8883", "brokerhost"},
      {"brokerhost:1883", "brokerhost"},
      {"mqtt://[brokerhost]:1883", "brokerhost"},
      {"mqtt://[[brokerhost]:1883", "brokerhost"},
      {"https://apihost/v1/x", "apihost"},
      {"brokerhost/x", "brokerhost/x"},
      {"mqtt:// brokerhost :1883", "brokerhost"},
      {"mqtt://\u3000brokerhost\u00a0:1883", "brokerhost"},
      {"mqtt://10.0.0.5:1883", std::nullopt},
      {"wss://[fe80::1]:443/mqtt", std::nullopt},
      {"::1", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"mqtt://:1883", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(hostname_from_broker_addr(text), expected) << text;
  }
}

TEST(DohHostname, AndPortFromHttpUrl) {
  using HostPort = std::optional<std::pair<std::string, std::uint16_t>>;
  const std::vector<std::pair<std::string, HostPort>> cases = {
      {"https://apihost/v1/x", HostPort{{"apihost", 443}}},
      {"HTTP://apihost/", HostPort{{"apihost", 80}}},
      {"https://apihost:8443/v1", HostPort{{"apihost", 8443}}},
      {"https://apihost:+8443/v1", HostPort{{"apihost", 8443}}},
      {"https://apihost:bad/", HostPort{{"apihost", 443}}},
      {"https://apihost:99999/", HostPort{{"apihost", 443}}},
      {"ftp://apihost", HostPort{{"apihost", 443}}},
      {"http://u:p@apihost:8080/", HostPort{{"apihost", 8080}}},
      {"apihost:8443", std::nullopt},
      {"https://10.0.0.5/", std::nullopt},
      {"https://[::1]:8443/", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(hostname_and_port_from_http_url(url), expected) << url;
  }
}

TEST(DohNotice, NamesHostAddressAndOriginalError) {
  EXPECT_EQ(fallback_notice("cloud.quorval.test", "10.0.0.7", "certificate verify failed"),
            "本地 DNS 可能被劫持（cloud.quorval.test 证书校验失败）。已改用备用解析 10.0.0.7 重试。原始错误: "
            "certificate verify failed");
}

TEST(DohJsonParse, ReadsStatusAndAnswers) {
  auto parsed = DohJson::parse(
      R"( {"Status":0,"TC":false,"Answer":[{"name":"a.","type":5,"data":"b."},{"type":1,"data":"10.0.0.7","TTL":30}]} )");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, 0);
  ASSERT_TRUE(parsed->answer);
  ASSERT_EQ(parsed->answer->size(), 2u);
  EXPECT_EQ((*parsed->answer)[0].type, 5);
  EXPECT_EQ((*parsed->answer)[1].data, "10.0.0.7");
}

TEST(DohJsonParse, NullCountsAsAbsent) {
  auto parsed = DohJson::parse(R"({"Status":null,"Answer":[{"type":null,"data":null}]})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->status);
  ASSERT_TRUE(parsed->answer);
  EXPECT_FALSE((*parsed->answer)[0].type);
  EXPECT_FALSE((*parsed->answer)[0].data);

  auto no_answer = DohJson::parse(R"({"Status":3,"Answer":null})");
  ASSERT_TRUE(no_answer);
  EXPECT_FALSE(no_answer->answer);
}

TEST(DohJsonParse, RefusesWrongTypesAndTrailingText) {
  const std::vector<std::string> unusable = {
      R"({"Status":"0"})",
      R"({"Status":-1})",
      R"({"Status":1.5})",
      R"({"Status":65536})",
      R"({"Answer":{}})",
      R"({"Answer":[1]})",
      R"({"Answer":[{"type":70000,"data":"10.0.0.7"}]})",
      R"({"Answer":[{"type":1,"data":167772167}]})",
      R"({"Status":0} x)",
      R"({"Status":0}{})",
      R"([])",
      "not json",
      "",
  };
  for (const auto& body : unusable)
    EXPECT_FALSE(DohJson::parse(body)) << body;
}

}  // namespace
}  // namespace quorval::transport::doh
