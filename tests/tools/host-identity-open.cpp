// Loads or creates the callback host identity at the key path given and prints its public key,
// or the failure and exit code 1. Tests start several at once to race the first start.
#include <exception>
#include <iostream>

#include "pellix/callback/PersistentHostIdentity.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: host-identity-open KEY_FILE\n";
        return 2;
    }
    try {
        std::cout << pellix::callback::PersistentHostIdentity::loadOrCreate(argv[1])->hostPublicKey() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
