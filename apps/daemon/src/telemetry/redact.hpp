#pragma once

// Keeping secrets and personal paths out of error reports: everything a
// report carries in free text passes through here before it leaves the
// machine.

#include <string>
#include <string_view>

namespace keshd::telemetry {

// The text with the values of secrets replaced by "***":
//  - values assigned to a name that marks a secret (token, secret,
//    password, api_key, authorization, cookie, credential, a name ending in
//    "key"...), as name=value, name: value or "name": "value";
//  - the credential after an HTTP auth scheme word (Bearer, Basic, Token);
//  - the password of a URL's user part (https://user:***@host);
//  - the body of a PEM private key;
//  - words shaped like well-known tokens (sk-…, ghp_…, github_pat_…,
//    xoxb-…, AKIA…, JSON web tokens).
std::string mask_secrets(std::string_view text);

// Every occurrence of `home` replaced by "~".
std::string mask_home(std::string_view text, std::string_view home);

}  // namespace keshd::telemetry
