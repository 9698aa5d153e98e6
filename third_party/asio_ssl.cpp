// asio::ssl's compiled part, in a unit of its own so a program that never
// opens a TLS stream does not pull it (and OpenSSL) out of the archive.
#include <boost/asio/ssl/impl/src.hpp>
