/*
 * Holds the mint function, a once flag and the resulting token in one shared cell, so the first
 * request fills it and later ones copy from it.
 */
#include "runtime/gateway_token.hpp"

#include <mutex>
#include <utility>

namespace keshd::runtime::gateway_token {

struct GatewayTokenSource::Cell {
  MintFn mint;
  std::once_flag once;
  std::string token;
};

GatewayTokenSource::GatewayTokenSource(MintFn mint) : cell_(std::make_shared<Cell>()) {
  cell_->mint = std::move(mint);
}

std::string GatewayTokenSource::get_or_mint() const {
  Cell& cell = *cell_;
  // If mint throws, call_once leaves the flag unset and the exception reaches the caller, so the
  // next call tries again.
  std::call_once(cell.once, [&cell] { cell.token = cell.mint({kScope}, kLifetime, std::string(kLabel)); });
  return cell.token;
}

}  // namespace keshd::runtime::gateway_token
