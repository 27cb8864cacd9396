// Asio, Asio SSL and Beast are compiled once here (separate compilation) to keep builds fast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
