// Beast's compiled part (HTTP parser, fields, WebSocket helpers, error
// categories), built once; consumers see BOOST_BEAST_SEPARATE_COMPILATION
// through quorval::beast.
#include <boost/beast/src.hpp>
