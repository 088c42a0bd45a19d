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
# The test clients. quorvane-test-local: its banner's build tag and notice, the label of its verification
# step, and the installer's script that its trust hint names.
set(QUORVANE_TEST_LOCAL_BUILD_TAG "C++ build" CACHE STRING "build tag in quorvane-test-local's banner")
set(QUORVANE_TEST_LOCAL_NOTICE "  Checks the installation and the running local service end to end"
  CACHE STRING "notice line under quorvane-test-local's title")
set(QUORVANE_TEST_LOCAL_VERIFIER_LABEL "in-process verifier" CACHE STRING "label of quorvane-test-local's verify step")
set(QUORVANE_KEY_SETUP_SCRIPT "Install-QuorvaneRootCA.ps1" CACHE STRING "the installer's script that trusts its root CA")
# quorvane-test-remote: the hosted public site and what it probes there; the probe URLs and DIDs lie on reserved
# example domains.
set(QUORVANE_SITE_URL "https://quorvane.net" CACHE STRING "base URL of the hosted public site")
set(QUORVANE_SITE_ORG_DID "did:web:quorvane.net" CACHE STRING "DID of the hosted service's own organisation")
set(QUORVANE_SITE_SIGNED_ASSET_URL "${QUORVANE_SITE_URL}/quietlane/index.html" CACHE STRING "a signed page of the site")
set(QUORVANE_PROBE_PLAIN_URL "http://example.com/test.html" CACHE STRING "a plain-http page the site must refuse")
set(QUORVANE_PROBE_PAGE_URL "https://example.com/test.html" CACHE STRING "an https page that is no sidecar")
set(QUORVANE_PROBE_UNREACHABLE_SIDECAR_URL "https://nonexistent.example.com/doc.vrfy"
  CACHE STRING "a sidecar URL on a host that does not exist")
set(QUORVANE_PROBE_UNKNOWN_DID "did:web:nonexistent-domain.example" CACHE STRING "a did:web DID of no domain")
set(QUORVANE_WEBMAIL_ORIGIN "https://outlook.office.com" CACHE STRING "origin of a hosted web-mail client")
set(QUORVANE_EXTENSION_ORIGIN "chrome-extension://abcdefghijklmnopabcdefghijklmnop"
  CACHE STRING "origin of a browser extension, with a made-up identifier")
set(QUORVANE_TEST_REMOTE_TITLE_WORD "C++" CACHE STRING "word in parentheses after quorvane-test-remote's title")
set(QUORVANE_TEST_REMOTE_BANNER "  Probes the hosted registration and verification APIs and the public pages"
  CACHE STRING "line under quorvane-test-remote's title")
set(QUORVANE_REGISTRATION_API_LABEL "Registration API (REST service)" CACHE STRING "the registration API in the version table")
set(QUORVANE_VERIFICATION_API_LABEL "Verification API (REST service)" CACHE STRING "the verification API in the version table")
set(QUORVANE_DOCS_LABEL "Interactive API docs" CACHE STRING "label of the page /docs")
set(QUORVANE_REDOC_LABEL "API reference docs" CACHE STRING "label of the page /redoc")
set(QUORVANE_DNS01_RESOLVERS "1.1.1.1:53;8.8.8.8:53" CACHE STRING
  "the two public resolvers that the manual DNS-01 step of the Gaia-X certificate polls")
set(QUORVANE_ACME_DIRECTORY "https://acme-v02.api.letsencrypt.org/directory" CACHE STRING
  "ACME directory of the authority that certifies the Gaia-X key")
set(QUORVANE_ACME_STAGING_DIRECTORY "https://acme-staging-v02.api.letsencrypt.org/directory" CACHE STRING
  "the same authority's staging directory (test certificates)")
list(GET QUORVANE_DNS01_RESOLVERS 0 QUORVANE_DNS01_RESOLVER_1)
list(GET QUORVANE_DNS01_RESOLVERS 1 QUORVANE_DNS01_RESOLVER_2)
# quorvane-gaiax: the clearing house that joins of a development installation use unless told another.
set(QUORVANE_GAIAX_DEV_CLEARING_HOUSE "clearing-house.dev.quorvane.net" CACHE STRING
  "Gaia-X clearing-house domain that quorvane-gaiax join uses by default with a development token")
list(GET QUORVANE_DNSSEC_RESOLVERS 0 QUORVANE_DNSSEC_RESOLVER_1)
list(GET QUORVANE_DNSSEC_RESOLVERS 1 QUORVANE_DNSSEC_RESOLVER_2)
list(GET QUORVANE_DNSSEC_RESOLVERS 2 QUORVANE_DNSSEC_RESOLVER_3)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
