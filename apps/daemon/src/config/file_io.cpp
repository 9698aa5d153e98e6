/*
 * Wraps the fileio helpers so that callers see a plain std::error_code, whichever step failed.
 */
#include "config/file_io.hpp"

#include <fcntl.h>

#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::config::file_io {

namespace fileio = quorval::fileio;

std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
  auto content = fileio::read_file(path);
  if (!content) return std::unexpected(content.error().code);
  return std::move(*content);
}

std::expected<void, std::error_code> write_in_place(const std::filesystem::path& path, std::string_view bytes,
                                                    unsigned mode) {
  // The mode counts only when the file is created, and the umask still applies; an existing file
  // keeps its mode.
  auto fd = fileio::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  if (!fd) return std::unexpected(fd.error());
  if (auto written = fileio::write_all(fd->get(), bytes); !written) return written;
  // Closing belongs to the result, since some write errors show up only then.
  return fileio::close_fd(std::move(*fd));
}

}  // namespace keshd::config::file_io
