// Opens the onboarding state store in the directory given and prints the setup key, or the
// failure and exit code 1. Tests start several at once to race the first start.
#include <exception>
#include <iostream>

#include "mcpcov/onboarding/OnboardingStateStore.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: onboarding-state-open DIRECTORY\n";
        return 2;
    }
    try {
        mcpcov::onboarding::OnboardingStateStore store(argv[1]);
        std::cout << store.snapshot().setupKey.value_or("") << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
