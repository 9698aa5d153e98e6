// The host script's provider logins and custom-model edits, run for real
// against the coding agent's own login flows and files. API-key logins and
// model-file edits run entirely offline; an OAuth flow runs up to its token
// exchange, which is sent to a closed local proxy port so nothing leaves the
// machine.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "runtime/pi_rpc/host_fixture.hpp"

namespace keshd::testing {
namespace {

namespace fs = std::filesystem;

class HostLogin : public HostFixture {
 protected:
  static Json login_start(const std::string& login_id, const std::string& provider,
                          const std::string& auth_type) {
    return {{"type", "auth_login_start"},
            {"loginId", login_id},
            {"providerId", provider},
            {"authType", auth_type}};
  }

  static std::optional<Json> login_record(HostProcess& host, const std::string& type,
                                          const std::string& login_id, std::size_t from = 0) {
    return host.wait_for(
        [&](const Json& r) { return r.value("type", "") == type && r.value("loginId", "") == login_id; },
        HostProcess::kGuard, from);
  }

  static Json provider(const Json& list, const std::string& id) {
    for (const auto& p : list["providers"])
      if (p.value("id", "") == id) return p;
    return Json();
  }
};

TEST_F(HostLogin, ListsProvidersWithWhereTheirCredentialsComeFrom) {
  auto host = launch();
  ASSERT_TRUE(host);
  const Json list = ok(*host, {{"type", "auth_list"}});
  EXPECT_EQ(list["agentDir"], agent_dir_.string());
  EXPECT_EQ(list["authPath"], (agent_dir_ / "auth.json").string());
  EXPECT_EQ(list["modelsPath"], models_path().string());

  const Json fake = provider(list, "fake");
  EXPECT_EQ(fake["name"], "Fake Model Service");
  EXPECT_EQ(fake["configured"], true);
  EXPECT_EQ(fake["source"], "models_json_key");
  EXPECT_EQ(fake["credentialType"], "api_key");
  EXPECT_EQ(fake["custom"], true);
  EXPECT_EQ(fake["modelCount"], 1);
  EXPECT_EQ(fake["availableModelCount"], 1);

  const Json anthropic = provider(list, "anthropic");
  EXPECT_EQ(anthropic["configured"], false);
  EXPECT_FALSE(anthropic.contains("credentialType"));
  EXPECT_EQ(anthropic["custom"], false);
  EXPECT_EQ(anthropic["availableModelCount"], 0);
  ASSERT_EQ(anthropic["methods"].size(), 2u) << anthropic;
  EXPECT_EQ(anthropic["methods"][0]["authType"], "oauth");
  EXPECT_EQ(anthropic["methods"][0]["canLogin"], true);
  EXPECT_EQ(anthropic["methods"][0]["isSubscription"], true);
  EXPECT_EQ(anthropic["methods"][1]["authType"], "api_key");

  std::vector<std::string> names;
  for (const auto& p : list["providers"])
    names.push_back(p["name"]);
  EXPECT_GT(names.size(), 2u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return std::tolower(x) < std::tolower(y); });
  })) << "sorted by name";
}

TEST_F(HostLogin, AnApiKeyLoginStoresTheCredentialAndLogoutRemovesIt) {
  auto host = launch();
  ASSERT_TRUE(host);
  ok(*host, login_start("login-1", "anthropic", "api_key"));
  const auto prompt = login_record(*host, "auth_prompt", "login-1");
  ASSERT_TRUE(prompt) << host->err();
  EXPECT_EQ((*prompt)["prompt"]["type"], "secret");
  EXPECT_FALSE((*prompt)["prompt"].contains("signal"));
  EXPECT_EQ(error_of(*host, login_start("login-1", "anthropic", "api_key")),
            "Login already running: login-1");

  ASSERT_TRUE(host->send({{"type", "auth_prompt_response"},
                          {"loginId", "login-1"},
                          {"promptId", (*prompt)["promptId"]},
                          {"value", "sk-ant-test-key"}}));
  const auto end = login_record(*host, "auth_login_end", "login-1");
  ASSERT_TRUE(end) << host->err();
  EXPECT_EQ(*end, Json({{"type", "auth_login_end"},
                        {"loginId", "login-1"},
                        {"providerId", "anthropic"},
                        {"success", true}}));
  EXPECT_NE(test_files::read_file(agent_dir_ / "auth.json").find("sk-ant-test-key"), std::string::npos);
  EXPECT_EQ(host->err().find("sk-ant-test-key"), std::string::npos) << "the key is never logged";

  Json anthropic = provider(ok(*host, {{"type", "auth_list"}}), "anthropic");
  EXPECT_EQ(anthropic["configured"], true);
  EXPECT_EQ(anthropic["source"], "stored");
  EXPECT_EQ(anthropic["credentialType"], "api_key");

  // Once the login is over its id may be used again.
  const std::size_t mark = host->mark();
  ok(*host, login_start("login-1", "anthropic", "api_key"));
  ASSERT_TRUE(login_record(*host, "auth_prompt", "login-1", mark));
  ok(*host, {{"type", "auth_login_cancel"}, {"loginId", "login-1"}});
  ASSERT_TRUE(login_record(*host, "auth_login_end", "login-1", mark));

  ok(*host, {{"type", "auth_logout"}, {"providerId", "anthropic"}});
  anthropic = provider(ok(*host, {{"type", "auth_list"}}), "anthropic");
  EXPECT_EQ(anthropic["configured"], false);
  EXPECT_EQ(test_files::read_file(agent_dir_ / "auth.json").find("sk-ant-test-key"), std::string::npos);
}

TEST_F(HostLogin, RefusesLoginsItCannotStart) {
  auto host = launch();
  ASSERT_TRUE(host);
  struct Case {
    Json command;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"type", "auth_login_start"}, {"providerId", "anthropic"}, {"authType", "api_key"}},
       "loginId is required"},
      {{{"type", "auth_login_start"}, {"loginId", "l"}, {"authType", "api_key"}}, "providerId is required"},
      {login_start("l", "anthropic", "password"), "Unsupported authType: password"},
      {login_start("l", "no-such-provider", "api_key"), "Unknown provider: no-such-provider"},
      {login_start("l", "fake", "oauth"), "Fake Model Service does not support oauth login"},
      {{{"type", "auth_logout"}}, "providerId is required"},
      {{{"type", "auth_models_put"}, {"provider", Json::object()}}, "providerId is required"},
      {{{"type", "auth_models_put"}, {"providerId", "x"}, {"provider", "text"}},
       "provider must be an object"},
      {{{"type", "auth_models_delete"}}, "providerId is required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(*host, c.command), c.error) << c.command;
  }
  EXPECT_EQ(host->all(of_type("auth_login_end")), std::vector<Json>()) << "no refused login ran";
}

TEST_F(HostLogin, CancellingALoginThatWaitsOnAPromptEndsItOnce) {
  auto host = launch();
  ASSERT_TRUE(host);
  ok(*host, {{"type", "auth_login_cancel"}, {"loginId", "never-started"}});

  ok(*host, login_start("login-2", "anthropic", "api_key"));
  const auto prompt = login_record(*host, "auth_prompt", "login-2");
  ASSERT_TRUE(prompt);
  ok(*host, {{"type", "auth_login_cancel"}, {"loginId", "login-2"}});
  const auto end = login_record(*host, "auth_login_end", "login-2");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["success"], false);
  EXPECT_FALSE((*end)["error"].get<std::string>().empty());

  // An answer to the abandoned prompt is only logged.
  const std::string prompt_id = (*prompt)["promptId"];
  ASSERT_TRUE(host->send({{"type", "auth_prompt_response"},
                          {"loginId", "login-2"},
                          {"promptId", prompt_id},
                          {"value", "late"}}));
  EXPECT_TRUE(host->wait_for_err("auth_prompt_response for unknown prompt login-2/" + prompt_id));
  ok(*host, {{"type", "ping"}});
  EXPECT_EQ(host->all(of_type("auth_login_end")).size(), 1u);
  EXPECT_FALSE(fs::exists(agent_dir_ / "auth.json") &&
               test_files::read_file(agent_dir_ / "auth.json").find("late") != std::string::npos);
}

// Percent-decoding of one query value of a URL.
std::string query_value(const std::string& url, const std::string& name) {
  const auto start = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=") + 1
                                                                     : url.find("?" + name + "=") + 1;
  if (start == 0) return "";
  std::string raw = url.substr(start + name.size() + 1);
  raw = raw.substr(0, raw.find('&'));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
  }
  return out;
}

// One GET to a loopback port; the status line of the answer.
std::string loopback_get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(HostLogin, AnOAuthLoginReportsItsStepsAndAnAbandonedPrompt) {
  // The token exchange goes through the agent's HTTP dispatcher to a proxy
  // port where nothing listens: it fails at once and locally.
  auto started = HostProcess::start(host_argv(), [&] {
    auto env = host_env();
    env["HTTPS_PROXY"] = "http://127.0.0.1:1";
    env["HTTP_PROXY"] = "http://127.0.0.1:1";
    env["NO_PROXY"] = "";
    env["https_proxy"] = std::nullopt;
    env["http_proxy"] = std::nullopt;
    env["no_proxy"] = std::nullopt;
    return env;
  }());
  ASSERT_TRUE(started) << started.error();
  auto& host = **started;
  ASSERT_TRUE(host.wait_for(of_type("host_ready"))) << host.err();

  ok(host, login_start("login-3", "anthropic", "oauth"));
  const auto method = login_record(host, "auth_prompt", "login-3");
  ASSERT_TRUE(method) << host.err();
  EXPECT_EQ((*method)["prompt"]["type"], "select");
  ASSERT_TRUE(host.send({{"type", "auth_prompt_response"},
                         {"loginId", "login-3"},
                         {"promptId", (*method)["promptId"]},
                         {"value", "browser"}}));

  const auto url_event = host.wait_for([](const Json& r) {
    return r.value("type", "") == "auth_event" && r["event"].value("type", "") == "auth_url";
  });
  ASSERT_TRUE(url_event) << host.err();
  EXPECT_EQ((*url_event)["loginId"], "login-3");
  const std::string url = (*url_event)["event"]["url"];
  const std::string redirect = query_value(url, "redirect_uri");
  const std::string state = query_value(url, "state");
  ASSERT_TRUE(redirect.starts_with("http://localhost:")) << url;
  const int port = std::stoi(redirect.substr(std::string("http://localhost:").size()));

  const auto code_prompt = host.wait_for([](const Json& r) {
    return r.value("type", "") == "auth_prompt" && r["prompt"].value("type", "") == "manual_code";
  });
  ASSERT_TRUE(code_prompt);
  EXPECT_EQ((*code_prompt)["prompt"]["type"], "manual_code");

  // The browser's redirect arrives: the agent drops the paste prompt.
  EXPECT_NE(loopback_get(port, "/callback?code=test-code&state=" + state).find("200"), std::string::npos);
  const auto abandoned = login_record(host, "auth_prompt_cancel", "login-3");
  ASSERT_TRUE(abandoned) << host.err();
  EXPECT_EQ((*abandoned)["promptId"], (*code_prompt)["promptId"]);

  const auto end = login_record(host, "auth_login_end", "login-3");
  ASSERT_TRUE(end) << host.err();
  EXPECT_EQ((*end)["success"], false);
  EXPECT_NE((*end)["error"].get<std::string>().find("Token exchange request failed"), std::string::npos)
      << *end;
  EXPECT_FALSE(provider(ok(host, {{"type", "auth_list"}}), "anthropic")["configured"]);
}

TEST_F(HostLogin, ModelEditsKeepTheRestOfTheFileAndAreOwnerOnly) {
  auto host = launch();
  ASSERT_TRUE(host);
  const Json before = ok(*host, {{"type", "auth_models_get"}});
  EXPECT_EQ(before["path"], models_path().string());
  EXPECT_EQ(before["providers"]["fake"]["apiKey"], "fake-key");

  const Json extra = {{"name", "Extra Service"},
                      {"baseUrl", server_->base_url()},
                      {"api", "openai-completions"},
                      {"apiKey", "extra-key"},
                      {"models", Json::array({{{"id", "extra-model"}}})}};
  const Json put = ok(*host, {{"type", "auth_models_put"}, {"providerId", "extra"}, {"provider", extra}});
  EXPECT_EQ(put, Json({{"aborted", false}, {"errors", Json::array()}}));

  const Json written = Json::parse(test_files::read_file(models_path()));
  EXPECT_EQ(written["$schema"], "https://pi.dev/schemas/models.schema.json");
  EXPECT_EQ(written["providers"]["fake"], Json::parse(models_json())["providers"]["fake"]);
  EXPECT_EQ(written["providers"]["extra"], extra);
  EXPECT_EQ(test_files::mode_of(models_path()), 0600u);
  EXPECT_TRUE(test_files::read_file(models_path()).ends_with("}\n"));
  EXPECT_FALSE(fs::exists(models_path().string() + "." + std::to_string(host->pid()) + ".tmp"));

  const Json listed = provider(ok(*host, {{"type", "auth_list"}}), "extra");
  EXPECT_EQ(listed["custom"], true);
  EXPECT_EQ(listed["modelCount"], 1) << "the runtime re-read the file";

  ok(*host, {{"type", "auth_models_delete"}, {"providerId", "extra"}});
  const Json after = Json::parse(test_files::read_file(models_path()));
  EXPECT_FALSE(after["providers"].contains("extra"));
  EXPECT_EQ(after["$schema"], written["$schema"]);
  EXPECT_EQ(ok(*host, {{"type", "auth_refresh"}, {"providerId", "fake"}}),
            Json({{"aborted", false}, {"errors", Json::array()}}));
}

TEST_F(HostLogin, AModelFileWithAByteOrderMarkIsRead) {
  auto host = launch();
  ASSERT_TRUE(host);
  test_files::write_file(models_path(), "\xEF\xBB\xBF" + models_json());
  EXPECT_EQ(ok(*host, {{"type", "auth_models_get"}})["providers"]["fake"]["name"], "Fake Model Service");
}

TEST_F(HostLogin, AModelFileThatCannotBeReadIsNeverReplaced) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string path = models_path().string();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"not JSON", [&] { test_files::write_file(models_path(), "{\"providers\": {"); },
       path + " is not valid JSON: "},
      {"a FIFO",
       [&] {
         fs::remove(models_path());
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       path + ": not a regular file"},
      {"a directory",
       [&] {
         fs::remove(models_path());
         fs::create_directory(models_path());
       },
       path + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models_path());
    c.make();
    const auto status_before = fs::symlink_status(models_path()).type();
    const std::string text_before =
        fs::is_regular_file(models_path()) ? test_files::read_file(models_path()) : std::string();

    EXPECT_TRUE(error_of(*host, {{"type", "auth_models_get"}}).starts_with(c.error_start));
    EXPECT_TRUE(
        error_of(*host, {{"type", "auth_models_put"}, {"providerId", "x"}, {"provider", Json::object()}})
            .starts_with(c.error_start));
    EXPECT_TRUE(
        error_of(*host, {{"type", "auth_models_delete"}, {"providerId", "fake"}}).starts_with(c.error_start));
    EXPECT_EQ(fs::symlink_status(models_path()).type(), status_before);
    if (fs::is_regular_file(models_path())) {
      EXPECT_EQ(test_files::read_file(models_path()), text_before);
    }

    // Listing still works; nothing is marked custom.
    const Json list = ok(*host, {{"type", "auth_list"}});
    EXPECT_EQ(provider(list, "anthropic")["custom"], false);
    EXPECT_TRUE(host->wait_for_err("models.json unreadable while listing providers: " + c.error_start));
  }
  fs::remove_all(models_path());
  EXPECT_EQ(ok(*host, {{"type", "auth_models_get"}})["providers"], Json::object())
      << "a missing file reads as none";
}

}  // namespace
}  // namespace keshd::testing
