# Settings fixed when the suite is built; the same in every program. Override with -D on the cmake line.
set(QUORVANE_PROD_API_HOST "enrol.quorvane.net" CACHE STRING "production enrolment service host")
set(QUORVANE_DEV_API_HOST "enrol.dev.quorvane.net" CACHE STRING "development enrolment service host")
set(QUORVANE_PROD_TSA_HOST "tsa.quorvane.net" CACHE STRING "production timestamp authority host")
set(QUORVANE_DEV_TSA_HOST "tsa.dev.quorvane.net" CACHE STRING "development timestamp authority host")
# The production authority's DID follows its host unless set apart.
set(QUORVANE_PROD_TSA_DID "did:web:${QUORVANE_PROD_TSA_HOST}" CACHE STRING "DID of the production timestamp authority")
set(QUORVANE_DNS_RESOLVER "1.1.1.1" CACHE STRING "public recursive resolver of the DNS checks")
set(QUORVANE_DNSSEC_RESOLVERS "1.1.1.1;8.8.8.8;9.9.9.9" CACHE STRING "public resolvers asked for the DNSSEC anchor")
set(QUORVANE_PKCS12_PASSWORD "quorvane" CACHE STRING "default password of the service's PKCS#12 bundle")
set(QUORVANE_CERT_ORGANIZATION "Quorvane" CACHE STRING "organisation named in the service's self-signed certificate")
set(QUORVANE_DNS01_RESOLVERS "1.1.1.1:53;8.8.8.8:53" CACHE STRING
  "the two public resolvers that the manual DNS-01 step of the Gaia-X certificate polls")
set(QUORVANE_ACME_DIRECTORY "https://acme-v02.api.letsencrypt.org/directory" CACHE STRING
  "ACME directory of the authority that certifies the Gaia-X key")
set(QUORVANE_ACME_STAGING_DIRECTORY "https://acme-staging-v02.api.letsencrypt.org/directory" CACHE STRING
  "the same authority's staging directory (test certificates)")
list(GET QUORVANE_DNS01_RESOLVERS 0 QUORVANE_DNS01_RESOLVER_1)
list(GET QUORVANE_DNS01_RESOLVERS 1 QUORVANE_DNS01_RESOLVER_2)
list(GET QUORVANE_DNSSEC_RESOLVERS 0 QUORVANE_DNSSEC_RESOLVER_1)
list(GET QUORVANE_DNSSEC_RESOLVERS 1 QUORVANE_DNSSEC_RESOLVER_2)
list(GET QUORVANE_DNSSEC_RESOLVERS 2 QUORVANE_DNSSEC_RESOLVER_3)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
