// Asio's compiled part. Every target that includes Asio gets
// BOOST_ASIO_SEPARATE_COMPILATION from quorval::asio, so its non-template
// definitions are compiled here once instead of in every unit that uses it.
#include <boost/asio/impl/src.hpp>
