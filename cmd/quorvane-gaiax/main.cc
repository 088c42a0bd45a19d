// quorvane-gaiax: gives an organisation its Gaia-X key, certificate, credentials and trust-registry
// membership (join), and keeps a wallet of its credentials (wallet import, list, show, fetch-membership).
#include "cmd/quorvane-gaiax/cli.h"

int main(int argc, char** argv) { return quorvane::gaiaxcli::Main(argc, argv); }
