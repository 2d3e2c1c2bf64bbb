// SHA-256 digests against the published test vectors (FIPS 180-2) and sha256sum.
#include <gtest/gtest.h>

#include <string>

#include "checksum.h"
#include "layergroup.h"
#include "support.h"

TEST(Sha256, PublishedVectorsAndPieceByPiece)
{
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256Hex(c.text), c.digest);
        Sha256 h;
        for (size_t at = 0; at < c.text.size(); at += 7777) h.add(std::string_view(c.text).substr(at, 7777));
        EXPECT_EQ(h.hex(), c.digest);
    }
}

// A file's digest read a megabyte at a time is that of its bytes, across the
// piece boundaries and for an empty file; what cannot be read is named.
TEST(Sha256, OfFile)
{
    lgtest::TempDir dir;
    for (const std::string& text : {std::string(), std::string("abc"), std::string(3 * (1 << 20) + 5, 'x') + "end"}) {
        lgtest::spit(dir / "f", text);
        EXPECT_EQ(sha256OfFile((dir / "f").string()), sha256Hex(text));
    }
    const std::string missing = (dir / "missing").string();
    try {
        sha256OfFile(missing);
        ADD_FAILURE() << "a missing file was read";
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + missing + ": No such file or directory");
    }
    try {
        sha256OfFile(dir.path().string());
        ADD_FAILURE() << "a folder was read";
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + dir.path().string() + ": not a regular file");
    }
}
