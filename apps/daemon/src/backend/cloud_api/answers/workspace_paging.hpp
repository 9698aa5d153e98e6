#pragma once

// Paging through the team's workspace list: the rows of every page, asked
// one page at a time until an answer carries no cursor.
//
// `fetch_page` is called with the cursor (std::optional<std::string>, none
// for the first page) and completes with the body of one 2xx answer, or the
// request's BackendError. The cursor is sent back exactly as received, the
// empty text included; an absent or null "nextCursor" ends the listing. A
// failed request or a page that does not read ends the whole listing with
// that error, and the rows already read are dropped. Nothing bounds the
// number of pages: the cloud ends the listing.

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/cloud_api/answers/read.hpp"
#include "backend/cloud_api/answers/workspaces.hpp"

namespace keshd::backend::cloud_api {

template <class FetchPage>
Pending<std::vector<records::WorkspaceRow>> list_all_workspace_pages(FetchPage fetch_page) {
  std::vector<records::WorkspaceRow> rows;
  std::optional<std::string> cursor;
  for (;;) {
    std::expected<std::string, BackendError> body = co_await fetch_page(cursor);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto page = read_answer<list_workspaces_page::Page>(*body);
    if (!page) co_return std::unexpected(std::move(page.error()));
    cursor = std::move(page->next_cursor);
    auto page_rows = list_workspaces_page::workspace_rows(std::move(*page));
    rows.insert(rows.end(), std::make_move_iterator(page_rows.begin()),
                std::make_move_iterator(page_rows.end()));
    if (!cursor) co_return rows;
  }
}

}  // namespace keshd::backend::cloud_api
