#pragma once

// Keeping secrets and personal paths out of error reports: everything a
// report carries in free text passes through here before it leaves the
// machine.

#include <string>
#include <string_view>

namespace keshd::telemetry {

// The text with the values of secrets replaced by "***":
//  - values assigned to a name that marks a secret (token, secret,
//    password, pass, imap_pass, api_key, authorization, cookie, credential,
//    a name ending in "key"...), as name=value, name: value, "name": "value"
//    or its escaped form {\"name\":\"value\"}; a table or list assigned
//    to such a name is masked whole, and so is a value on the indented lines
//    below "name:";
//  - a long credential word (24 characters or more) after such a name and a
//    space ("oss_team_secret 3f9a…");
//  - the credential after an HTTP auth scheme word (Bearer, Basic, Token);
//  - the password of a URL's user part (https://user:***@host);
//  - the body of a PEM private key, to the end of the text when the block
//    is cut off;
//  - words shaped like well-known tokens (sk-…, ghp_…, github_pat_…,
//    xoxb-…, npm_…, sk_live_…, AKIA…, Discord bot tokens, JSON web tokens).
std::string mask_secrets(std::string_view text);

// Every occurrence of `home` replaced by "~".
std::string mask_home(std::string_view text, std::string_view home);

}  // namespace keshd::telemetry
