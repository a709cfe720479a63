// The one translation unit that compiles Boost.Asio, its TLS layer and Beast. Every other
// file sees their headers only (the SEPARATE_COMPILATION definitions in CMakeLists.txt),
// which keeps each of them from taking a minute and more to build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
