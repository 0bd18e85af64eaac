#pragma once
// The CBC ciphers and 3DES are not in the default registries; interop tests that must speak
// them to a peer add them to a context's cipher registries here.
#include <memory>

#include "brenlow/ssh/SshContext.h"
#include "common/ssh/components/jce/AES128Cbc.h"
#include "common/ssh/components/jce/AES192Cbc.h"
#include "common/ssh/components/jce/AES256Cbc.h"
#include "common/ssh/components/jce/TripleDesCbc.h"

namespace test_support {

inline void enableCbcCiphers(brenlow::ssh::SshContext& context) {
    using namespace common::ssh::components::jce;
    for (auto* ciphers : {&context.supportedCiphersCS(), &context.supportedCiphersSC()}) {
        ciphers->add(std::make_shared<AES128Cbc::AES128CbcFactory>());
        ciphers->add(std::make_shared<AES192Cbc::AES192CbcFactory>());
        ciphers->add(std::make_shared<AES256Cbc::AES256CbcFactory>());
        ciphers->add(std::make_shared<TripleDesCbc::TripleDesCbcFactory>());
    }
}

}  // namespace test_support
