#include "server/PublicKeySubsystem.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "common/logger/Log.h"
#include "common/policy/AuthenticationPolicy.h"
#include "common/publickey/SshPublicKeyFile.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/ProtocolContext.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Packet.h"
#include "platform/Errors.h"
#include "server/DefaultAuthenticationMechanismFactory.h"
#include "server/KeyNotFoundException.h"
#include "server/PublicKeyAuthentication.h"
#include "server/PublicKeyAuthenticationProvider.h"
#include "server/PublicKeyManagementPolicy.h"
#include "server/SecurityException.h"

namespace server {

using common::logger::Log;
using common::ssh::components::SshPublicKey;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

constexpr std::string_view VERSION = "version";
constexpr std::string_view ADD = "add";
constexpr std::string_view REMOVE = "remove";
constexpr std::string_view LIST = "list";
constexpr std::string_view LIST_ATTRIBUTES = "listattributes";
constexpr std::string_view STATUS = "status";
constexpr std::string_view PUBLICKEY = "publickey";
constexpr std::string_view ATTRIBUTE = "attribute";
constexpr std::string_view COMMENT_ATTRIBUTE = "comment";

// The description of a failure, never empty: a client shows it to its user.
std::string describe(const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("Failure") : text;
}

// RFC 4251 section 5: a boolean is one byte; the reader itself answers false at the end.
bool readBoolean(ByteArrayReader& reader) {
    if (reader.available() < 1) throw platform::EOFException();
    return reader.readBoolean();
}

// The type name at the head of a key blob, which names the key in a listing.
std::string blobType(std::span<const std::uint8_t> blob) {
    ByteArrayReader reader(blob);
    return reader.readString();
}

}  // namespace

PublicKeySubsystem::PublicKeySubsystem() : common::ssh::Subsystem(std::string(SUBSYSTEM_NAME)) {}

PublicKeySubsystem::~PublicKeySubsystem() = default;

void PublicKeySubsystem::onMessageReceived(std::vector<std::uint8_t> message) {
    // The window space goes back however the request ends.
    struct FreeMessage {
        PublicKeySubsystem& subsystem;
        const std::vector<std::uint8_t>& message;
        ~FreeMessage() {
            try {
                subsystem.onFreeMessage(message);
            } catch (const std::exception&) {
                // The channel is going away; the request's own outcome must not be hidden by this.
                Log::debug("Could not give back the window of a publickey request", std::current_exception());
            }
        }
    } freeMessage{*this, message};

    try {
        dispatch(message);
    } catch (const platform::IOException&) {
        throw;
    } catch (const std::exception&) {
        // Whatever else escapes ends the session too, rather than leave the client waiting for
        // an answer that will not come.
        throw platform::IOException("Failed to process publickey request", std::current_exception());
    }
}

void PublicKeySubsystem::dispatch(std::span<const std::uint8_t> message) {
    ByteArrayReader reader(message);
    const std::string name = reader.readString();
    if (name == VERSION) {
        processVersion(reader);
    } else if (name == ADD) {
        processAddKey(reader);
    } else if (name == REMOVE) {
        processRemoveKey(reader);
    } else if (name == LIST) {
        processKeyList();
    } else if (isRfc4819() && name == LIST_ATTRIBUTES) {
        processListAttributes();
    } else if (isRfc4819()) {
        // RFC 4819 section 3.3.1: a request the server does not know is answered, not fatal.
        writeStatusResponse(SSH_PUBLICKEY_REQUEST_NOT_SUPPORTED, "Request not supported.");
    } else {
        throw platform::IOException("The client sent an invalid request");
    }
}

void PublicKeySubsystem::processVersion(ByteArrayReader& reader) {
    const std::uint32_t version = reader.readInt();
    Log::debug("Client publickey subsystem version " + std::to_string(version));
    ByteArrayWriter reply;
    if (version >= RFC4819_VERSION) {
        rfc4819_.store(true);
        reply.writeString(VERSION);
        reply.writeInt(RFC4819_VERSION);
    } else {
        rfc4819_.store(false);
        auto policy = getContext().getPolicy<common::policy::AuthenticationPolicy>();
        reply.writeString(policy->getBannerMessage().value_or(std::string()));
        reply.writeInt(1);
    }
    sendPacket(reply);
}

void PublicKeySubsystem::processAddKey(ByteArrayReader& reader) {
    const bool rfc = isRfc4819();
    std::string comment;
    std::string algorithm;
    std::vector<std::uint8_t> blob;
    bool overwrite = true;
    std::optional<std::string> unsupportedCritical;
    if (rfc) {
        algorithm = reader.readString();
        blob = reader.readBinaryString();
        overwrite = readBoolean(reader);
        const std::uint32_t count = reader.readInt();
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string attribute = reader.readString();
            std::string value = reader.readString();
            const bool critical = readBoolean(reader);
            if (attribute == COMMENT_ATTRIBUTE)
                comment = std::move(value);
            else if (critical && !unsupportedCritical)
                unsupportedCritical = std::move(attribute);
        }
    } else {
        comment = reader.readString();
        algorithm = reader.readString();
        blob = reader.readBinaryString();
    }

    std::shared_ptr<SshPublicKey> key;
    try {
        key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(algorithm, blob);
    } catch (const std::exception& e) {
        // An RFC 4819 client waits for a status; this server's own layout ends the session.
        if (!rfc) throw platform::IOException("Failed to decode the public key to add", std::current_exception());
        Log::debug("Key to add could not be decoded", std::current_exception());
        key.reset();
    }

    auto connection = authorisedConnection();
    if (!connection) return;
    if (rfc) {
        if (unsupportedCritical) {
            // RFC 4819 section 4: a critical attribute the server cannot honour refuses the key.
            writeStatusResponse(SSH_PUBLICKEY_ATTRIBUTE_NOT_SUPPORTED,
                                "Attribute " + *unsupportedCritical + " not supported.");
            return;
        }
        if (!key) {
            writeStatusResponse(SSH_PUBLICKEY_KEY_NOT_SUPPORTED, "Key not supported.");
            return;
        }
    }

    const std::string username = connection->getUsername().value_or(std::string());
    const auto providers = getProviders(*connection);
    if (rfc && !overwrite) {
        for (const auto& provider : providers) {
            try {
                if (provider->checkKey(*key, username, *connection)) {
                    writeStatusResponse(SSH_PUBLICKEY_KEY_ALREADY_PRESENT, "Public key already present.");
                    return;
                }
            } catch (const std::exception&) {
                // This provider cannot tell; the add decides.
                Log::debug("Provider could not say whether the key is present", std::current_exception());
            }
        }
    }

    for (const auto& provider : providers) {
        try {
            provider->add(*key, comment, username, *connection);
            writeStatusResponse(STATUS_SUCCESS, "Public key created.");
            return;
        } catch (const platform::UnsupportedOperationException&) {
            continue;
        } catch (const platform::IllegalArgumentException&) {
            writeStatusResponse(STATUS_KEY_NOT_SUPPORTED, "Key not supported.");
            return;
        } catch (const SecurityException&) {
            writeStatusResponse(STATUS_ACCESS_DENIED, "Access denied.");
            return;
        } catch (const std::exception& e) {
            Log::debug("Failed to add public key", std::current_exception());
            writeStatusResponse(rfc ? SSH_PUBLICKEY_GENERAL_FAILURE : STATUS_FAILURE, describe(e));
            return;
        }
    }
    writeStatusResponse(rfc ? SSH_PUBLICKEY_REQUEST_NOT_SUPPORTED : STATUS_NOT_SUPPORTED, "Add not supported.");
}

void PublicKeySubsystem::processRemoveKey(ByteArrayReader& reader) {
    const bool rfc = isRfc4819();
    const std::string algorithm = reader.readString();
    const std::vector<std::uint8_t> blob = reader.readBinaryString();

    auto connection = authorisedConnection();
    if (!connection) return;

    std::shared_ptr<SshPublicKey> key;
    try {
        key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(algorithm, blob);
    } catch (const std::exception& e) {
        Log::debug("Key to remove could not be decoded", std::current_exception());
        if (rfc)
            writeStatusResponse(SSH_PUBLICKEY_KEY_NOT_SUPPORTED, "Key not supported.");
        else
            writeStatusResponse(STATUS_FAILURE, describe(e));
        return;
    }

    const std::string username = connection->getUsername().value_or(std::string());
    bool notFound = false;
    for (const auto& provider : getProviders(*connection)) {
        try {
            provider->remove(*key, username, *connection);
            // Connections that already accepted the key must ask again before it logs in.
            PublicKeyAuthentication::revokeCachedAuthorisations();
            writeStatusResponse(STATUS_SUCCESS, "Public key removed.");
            return;
        } catch (const platform::UnsupportedOperationException&) {
            continue;
        } catch (const KeyNotFoundException&) {
            // Another provider may hold it.
            notFound = true;
            continue;
        } catch (const platform::FileNotFoundException&) {
            writeStatusResponse(rfc ? SSH_PUBLICKEY_KEY_NOT_FOUND : STATUS_STORE_NOT_FOUND,
                                rfc ? "Key not found." : "Remove not supported.");
            return;
        } catch (const SecurityException&) {
            writeStatusResponse(STATUS_ACCESS_DENIED, "Access denied.");
            return;
        } catch (const std::exception& e) {
            Log::debug("Failed to remove public key", std::current_exception());
            writeStatusResponse(rfc ? SSH_PUBLICKEY_GENERAL_FAILURE : STATUS_FAILURE, describe(e));
            return;
        }
    }
    if (notFound)
        writeStatusResponse(SSH_PUBLICKEY_KEY_NOT_FOUND, "Key not found.");
    else
        writeStatusResponse(rfc ? SSH_PUBLICKEY_REQUEST_NOT_SUPPORTED : STATUS_NOT_SUPPORTED, "Remove not supported.");
}

void PublicKeySubsystem::processKeyList() {
    const bool rfc = isRfc4819();
    auto connection = authorisedConnection();
    if (!connection) return;

    const std::string username = connection->getUsername().value_or(std::string());
    for (const auto& provider : getProviders(*connection)) {
        try {
            auto files = provider->getKeys(username, *connection);
            for (auto& file : files) {
                ByteArrayWriter entry;
                // Decoding the key is also what makes an OpenSSH key file read its comment.
                const std::vector<std::uint8_t> blob = file->toPublicKey()->getEncoded();
                const std::string comment = file->getComment().value_or(std::string());
                if (rfc) {
                    entry.writeString(PUBLICKEY);
                    entry.writeString(blobType(blob));
                    entry.writeBinaryString(blob);
                    entry.writeInt(comment.empty() ? 0 : 1);
                    if (!comment.empty()) {
                        entry.writeString(COMMENT_ATTRIBUTE);
                        entry.writeString(comment);
                    }
                } else {
                    entry.writeString(comment);
                    entry.writeString(file->getOptions().value_or(std::string()));
                    entry.writeBinaryString(file->getFormattedKey());
                }
                sendPacket(entry);
            }
            writeStatusResponse(STATUS_SUCCESS, "OK");
            return;
        } catch (const platform::UnsupportedOperationException&) {
            continue;
        } catch (const SecurityException&) {
            writeStatusResponse(STATUS_ACCESS_DENIED, "Access denied.");
            return;
        } catch (const std::exception& e) {
            Log::debug("Failed to list public keys", std::current_exception());
            writeStatusResponse(rfc ? SSH_PUBLICKEY_GENERAL_FAILURE : STATUS_FAILURE, describe(e));
            return;
        }
    }
    writeStatusResponse(rfc ? SSH_PUBLICKEY_REQUEST_NOT_SUPPORTED : STATUS_NOT_SUPPORTED, "list not supported.");
}

void PublicKeySubsystem::processListAttributes() {
    ByteArrayWriter attribute;
    attribute.writeString(ATTRIBUTE);
    attribute.writeString(COMMENT_ATTRIBUTE);
    attribute.writeBoolean(false);  // not compulsory
    sendPacket(attribute);
    writeStatusResponse(SSH_PUBLICKEY_SUCCESS, "OK");
}

void PublicKeySubsystem::writeStatusResponse(std::uint32_t code, std::string_view description) {
    ByteArrayWriter status;
    status.writeString(STATUS);
    status.writeInt(code);
    status.writeString(description);
    if (isRfc4819()) status.writeString("");  // language tag
    sendPacket(status);
}

std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> PublicKeySubsystem::getProviders(
    brenlow::ssh::Connection& connection) {
    auto factory = std::dynamic_pointer_cast<DefaultAuthenticationMechanismFactory>(
        getContext().getPolicy<AuthenticationMechanismFactory>(
            std::make_shared<DefaultAuthenticationMechanismFactory>()));
    if (!factory) return {};
    return factory->getPublicKeyAuthenticationProviders(connection);
}

std::shared_ptr<brenlow::ssh::Connection> PublicKeySubsystem::authorisedConnection() {
    auto connection = std::dynamic_pointer_cast<brenlow::ssh::Connection>(getConnection());
    if (connection && getContext().getPolicy<PublicKeyManagementPolicy>()->isGranted(*connection)) return connection;
    Log::debug("Key management is not granted on this connection");
    writeStatusResponse(STATUS_ACCESS_DENIED, "Access denied.");
    return nullptr;
}

void PublicKeySubsystem::sendPacket(const ByteArrayWriter& payload) {
    common::util::Packet packet(payload.size());
    packet.write(payload.data());
    sendMessage(std::move(packet));
}

}  // namespace server
