// Boost.URL compiled into the program rather than linked as a library: one shared
// object less for the loader in builds that link shared, and no static
// initialiser of the standard streams. One of Boost.URL's sources includes
// <iostream> without using it; every program that links it then builds
// std::cout and friends, and the classic locale under them, at each start. The
// declarations it would have had come from <istream> and <ostream>; the guard
// keeps <iostream> itself out (should the guard's name change, <iostream> comes
// back and costs only time).
#include <istream>
#include <ostream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#endif
#include <boost/url/src.hpp>
