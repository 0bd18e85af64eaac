// The SSH wire reader driven by its own input: each byte read picks the next field to read, so
// every reader method meets every kind of truncation and length.
#include <cstdint>

#include "common/util/BigInteger.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    common::util::ByteArrayReader reader({data, size});
    try {
        while (reader.available() > 0) {
            switch (reader.read() % 10) {
                case 0:
                    reader.readInt();
                    break;
                case 1:
                    reader.readUINT64();
                    break;
                case 2:
                    reader.readShort();
                    break;
                case 3:
                    reader.readBoolean();
                    break;
                case 4:
                    reader.readString();
                    break;
                case 5:
                    reader.readString("ISO-8859-1");
                    break;
                case 6:
                    reader.readBinaryString();
                    break;
                case 7:
                    reader.readBigInteger().toString();
                    break;
                case 8:
                    reader.readMPINT32().toString();
                    break;
                default:
                    reader.skip(static_cast<std::size_t>(reader.read() & 0xff));
                    break;
            }
        }
    } catch (const platform::IOException&) {
        // EOFException for a field that runs past the data; a refused input is expected.
    }
    return 0;
}
