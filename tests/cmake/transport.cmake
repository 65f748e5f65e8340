# The test server's TLS side and the fixtures use OpenSSL directly.
target_link_libraries(qvx_test_support PUBLIC OpenSSL::SSL OpenSSL::Crypto)
