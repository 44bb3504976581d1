// tolvane-cli's report lines and address lists, piece by piece.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/address_list.h"
#include "cli/report_line.h"

namespace tolvane {
namespace {

using std::chrono::system_clock;

// Each case is checked in both directions: formatting must give exactly the text, and parsing that
// text must give back exactly the same time point. Whole milliseconds are used, so nothing finer
// is lost on the way.
TEST(UpgradeReport, TimesAreUtcInIso8601WithMilliseconds) {
  struct Case {
    std::int64_t milliseconds;  // since 1970-01-01T00:00:00Z
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000 + 1, "2000-02-29T00:00:00.001Z"},  // a leap day
      {1797322262345, "2026-12-15T08:11:02.345Z"},     // the time of day in every field
      {1798761599999, "2026-12-31T23:59:59.999Z"},     // the last moment of a year
  };
  for (const auto& c : cases) {
    // The count is taken as milliseconds after the system clock's epoch, which the field comment
    // above pins to midnight UTC, so the expected text needs no time zone.
    const system_clock::time_point time(std::chrono::milliseconds(c.milliseconds));
    EXPECT_EQ(FormatUtcTime(time), c.text);
    // Streaming the text into the failure message names the case that broke, because this one loop
    // covers all four cases.
    EXPECT_EQ(ParseUtcTime(c.text), time) << c.text;
  }
}

// Only the firmware path is varied: any string must come out as a JSON string, and the whole line
// must still be accepted by the parser.
TEST(UpgradeReport, StringsStayValidJson) {
  struct Case {
    std::string text;
    const char* json;
  };
  // U+FFFD, the replacement character, in UTF-8.
#define REPLACED "\xef\xbf\xbd"
  // The expected replacement counts show the rule for bad input: each byte of a rejected sequence
  // becomes its own U+FFFD, so a two-byte overlong form gives two and a four-byte one gives four.
  // Valid multi-byte UTF-8 passes through unescaped.
  const Case cases[] = {
      {"/srv/fw/image.bin", R"("/srv/fw/image.bin")"},
      {R"(say "hi" C:\fw)", R"("say \"hi\" C:\\fw")"},
      {"tab\there\r\nnext\x01\x1f", R"("tab\there\r\nnext\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
      {"a\x80z", "\"a" REPLACED "z\""},
      {"a\xc3", "\"a" REPLACED "\""},
      {"\xc0\xaf", "\"" REPLACED REPLACED "\""},
      {"\xed\xa0\x80", "\"" REPLACED REPLACED REPLACED "\""},
      {"\xf4\x90\x80\x80", "\"" REPLACED REPLACED REPLACED REPLACED "\""},
  };
#undef REPLACED
  for (const auto& c : cases) {
    AttemptRecord record;
    record.firmware_path = c.text;
    const std::string line = FormatAttemptRecord(record);
    // The leading comma and trailing comma make the match cover the whole value between its
    // neighbours, so an escaped string that merely contains the expected text cannot pass.
    EXPECT_NE(line.find(std::string(",\"firmware\":") + c.json + ","), std::string::npos) << line;
    // ASSERT stops at the first case whose line the parser rejects, so one bad case doesn't flood
    // the output with later failures.
    ASSERT_TRUE(ParseAttemptRecord(line)) << line;
  }
}

// The first check pins the whole line: key order, no blanks between tokens, and null for every
// optional field that was never set.
TEST(UpgradeReport, OneLineWithEveryField) {
  AttemptRecord record;
  record.start = system_clock::time_point(std::chrono::milliseconds(1797322262345));
  record.end = record.start + std::chrono::milliseconds(1500);
  record.address = "192.168.1.20";
  record.port = 7000;
  record.firmware_path = "fw/image.bin";
  record.announced = 5000000;
  record.bytes_sent = 4096;
  record.outcome = "network failure";
  record.message = "Connection reset by the instrument";
  record.exit_status = 1;
  record.attempt = 2;
  // The end time shows milliseconds carrying into seconds: 02.345 plus 1500 ms gives 03.845.
  EXPECT_EQ(FormatAttemptRecord(record),
            R"({"start":"2026-12-15T08:11:02.345Z","end":"2026-12-15T08:11:03.845Z",)"
            R"("address":"192.168.1.20","port":7000,"firmware":"fw/image.bin",)"
            R"("announced":5000000,"sent":4096,"outcome":"network failure",)"
            R"("message":"Connection reset by the instrument","exit_status":1,"attempt":2,)"
            R"("sha256":null,"sha256_expected":null,"mac":null,"name":null,"key_id":null,)"
            R"("trusted_comment":null})");

  // A reset optional is written as null, not left out, so every line keeps the same set of keys.
  record.announced.reset();
  record.message.reset();
  record.sha256 = "ab";
  record.sha256_expected = "cd";
  record.mac = "02:00:00:00:31:01";
  record.name = "bench-3";
  record.key_id = "29A4166834202BB0";
  record.trusted_comment = "timestamp:1797542304\tfile:fw.bin";
  // Only substrings are checked here, because the earlier part of the line is already pinned
  // above.
  const std::string line = FormatAttemptRecord(record);
  EXPECT_NE(line.find(R"("announced":null,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":null,)"), std::string::npos) << line;
  // The tab inside the trusted comment must come out as the two characters \t, as in the escaping
  // test.
  EXPECT_NE(line.find(R"("sha256":"ab","sha256_expected":"cd","mac":"02:00:00:00:31:01",)"
                      R"("name":"bench-3","key_id":"29A4166834202BB0",)"
                      R"("trusted_comment":"timestamp:1797542304\tfile:fw.bin"})"),
            std::string::npos)
      << line;
}

// What a later run reads back: every field as written, and nothing that is not such a line.
TEST(UpgradeReport, LinesReadBackAsWritten) {
  AttemptRecord record;
  record.start = system_clock::time_point(std::chrono::milliseconds(1797322262345));
  record.end = record.start + std::chrono::milliseconds(20);
  record.address = "10.1.3.11";
  record.port = 7001;
  record.firmware_path = "fw.bin";
  record.announced = 5000000;
  record.bytes_sent = 5000000;
  record.outcome = "sent";
  record.exit_status = 0;
  record.attempt = 3;
  record.sha256 = std::string(64, 'a');
  record.mac = "02:00:00:00:31:01";
  record.name = "bench-3";
  record.key_id = "29A4166834202BB0";
  record.trusted_comment = "release 2.4";
  // A full round trip must rebuild an equal record, so every field, optional ones included, needs
  // both a writer and a reader.
  EXPECT_EQ(ParseAttemptRecord(FormatAttemptRecord(record)), record);

  const std::string whole = FormatAttemptRecord(record);
  // A line of an older report, which has none of the identity and signature fields.
  const auto older = ParseAttemptRecord(whole.substr(0, whole.find(",\"mac\":")) + "}");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->sha256, record.sha256);
  EXPECT_EQ(older->attempt, record.attempt);
  for (const auto* field : {&older->mac, &older->name, &older->key_id, &older->trusted_comment}) {
    EXPECT_EQ(*field, std::nullopt);
  }

  // Each refused line differs from a valid one in a single way, so a rejection can only come from
  // that change: a torn or non-object line, required fields missing, a port out of range, a string
  // where a number belongs, a negative attempt, seconds without milliseconds, a day the calendar
  // lacks, or a number where a name string belongs.
  const std::string refused[] = {
      "",
      "not json",
      whole.substr(0, whole.size() / 2),  // torn
      "[1,2]",
      R"({"address":"10.1.3.11"})",                                   // fields missing
      std::string(whole).replace(whole.find("7001"), 4, "70001"),     // no port
      std::string(whole).replace(whole.find("7001"), 4, "\"7001\""),  // text for a number
      std::string(whole).replace(whole.find("\"attempt\":3"), 11, "\"attempt\":-3"),
      std::string(whole).replace(whole.find("08:11:02.345Z"), 13,
                                 "08:11:02Z"),  // another time form
      std::string(whole).replace(whole.find("2026-12-15"), 10, "2026-02-30"),
      std::string(whole).replace(whole.find("\"bench-3\""), 9, "3"),  // a number for a name
  };
  // Every rejection must give nullopt rather than a partly filled record.
  for (const auto& line : refused) EXPECT_EQ(ParseAttemptRecord(line), std::nullopt) << line;
}

TEST(AddressList, OneAddressALineWithBlanksAndComments) {
  std::istringstream file(
      "# rack 3\n"
      "192.168.1.20\n"
      "\n"
      "  \t192.168.1.21  # the spare\r\n"
      "   \n"
      "#192.168.1.99\n"
      "192.168.1.22");
  // The vector is appended to, not replaced, so an entry already in it stays first.
  std::vector<ListedAddress> addresses = {{"10.0.0.1", ""}};
  // The call reports nothing here, and the later test shows that refused lines are recorded in
  // their own entries instead.
  EXPECT_EQ(ReadAddressList(file, "rack3.txt", addresses), std::nullopt);
  ASSERT_EQ(addresses.size(), 4u);
  EXPECT_EQ(addresses[0].text, "10.0.0.1");
  EXPECT_EQ(addresses[1].text, "192.168.1.20");
  EXPECT_EQ(addresses[1].origin, "rack3.txt:2");
  EXPECT_EQ(addresses[2].text, "192.168.1.21");
  EXPECT_EQ(addresses[2].origin, "rack3.txt:4");
  EXPECT_EQ(addresses[3].text, "192.168.1.22");
  EXPECT_EQ(addresses[3].origin, "rack3.txt:7");
  for (const auto& address : addresses) {
    EXPECT_EQ(address.mac, std::nullopt);
    EXPECT_EQ(address.name, std::nullopt);
    EXPECT_EQ(address.refusal, "");
  }
}

// mac= and name= after the address, in either order; ':' or '-' between the pairs, either case.
TEST(AddressList, HardwareAddressAndNameAfterTheAddress) {
  // Keys and values are split on blanks or tabs, and a # comment may follow the settings.
  std::istringstream file(
      "192.168.1.20 mac=02:1A:2b:3C:4d:5E name=bench-3  # rack 3\n"
      "192.168.1.21\tname=spare\tmac=02-1a-2b-3c-4d-5f\r\n"
      "192.168.1.22 name=caf\xc3\xa9\n");
  std::vector<ListedAddress> addresses;
  EXPECT_EQ(ReadAddressList(file, "rack3.txt", addresses), std::nullopt);
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0].text, "192.168.1.20");
  // The hardware address is kept as six bytes, so its hex case and separator leave no trace after
  // parsing.
  EXPECT_EQ(addresses[0].mac, (HardwareAddress{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(addresses[0].name, "bench-3");
  EXPECT_EQ(addresses[1].text, "192.168.1.21");
  EXPECT_EQ(addresses[1].mac, (HardwareAddress{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f}));
  EXPECT_EQ(addresses[1].name, "spare");
  EXPECT_EQ(addresses[2].mac, std::nullopt);
  // Non-ASCII UTF-8 bytes are allowed in a name. Only blanks and control characters are refused,
  // per the message below.
  EXPECT_EQ(addresses[2].name, "caf\xc3\xa9");
  // The refused word is printed so that a wrongly refused line shows what the reader objected to.
  for (const auto& address : addresses) EXPECT_EQ(address.refusal, "") << address.refused_word;
}

// A word after the address that is not one of the two, or not well formed, refuses its line; the
// lines after it are still read, so that every bad line is named at once.
TEST(AddressList, LinesWithBadSettingsAreRefused) {
  // Refusal texts are compared in full, so changing a message means changing these strings.
  const std::string not_mac =
      "not a hardware address (six pairs of hexadecimal digits: mac=00:1a:2b:3c:4d:5e)";
  const std::string unknown =
      "unknown setting (an address may be followed by mac=MAC and name=LABEL)";
  const std::string not_name = "not a name (a label without blanks or control characters)";
  // The cases show several rules: a separator may not change within one address, keys are
  // case-sensitive, and a repeated key is refused on its second word even when both values are the
  // same.
  const struct {
    std::string line, word, refusal;
  } cases[] = {
      {"10.0.0.1 mac=02:1a:2b:3c:4d", "mac=02:1a:2b:3c:4d", not_mac},
      {"10.0.0.1 mac=02:1a:2b:3c:4d:5e:6f", "mac=02:1a:2b:3c:4d:5e:6f", not_mac},
      {"10.0.0.1 mac=02:1a:2b-3c:4d:5e", "mac=02:1a:2b-3c:4d:5e", not_mac},
      {"10.0.0.1 mac=02:1a:2b:3c:4d:5g", "mac=02:1a:2b:3c:4d:5g", not_mac},
      {"10.0.0.1 mac=021a2b3c4d5e", "mac=021a2b3c4d5e", not_mac},
      {"10.0.0.1 mac=", "mac=", not_mac},
      {"10.0.0.1 mac=02:1a:2b:3c:4d:5e mac=02:1a:2b:3c:4d:5e", "mac=02:1a:2b:3c:4d:5e",
       "mac= given twice"},
      {"10.0.0.1 name=a name=b", "name=b", "name= given twice"},
      {"10.0.0.1 name=", "name=", not_name},
      {std::string("10.0.0.1 name=a\x01b"), "name=a\x01b", not_name},
      {"10.0.0.1 mca=02:1a:2b:3c:4d:5e", "mca=02:1a:2b:3c:4d:5e", unknown},
      {"10.0.0.1 spare", "spare", unknown},
      {"10.0.0.1 MAC=02:1a:2b:3c:4d:5e", "MAC=02:1a:2b:3c:4d:5e", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A good line follows each bad one to prove that reading goes on after a refusal.
    std::istringstream file(c.line + "\n10.0.0.2 name=next\n");
    std::vector<ListedAddress> addresses;
    EXPECT_EQ(ReadAddressList(file, "rack3.txt", addresses), std::nullopt);
    ASSERT_EQ(addresses.size(), 2u);
    // A refused line still gets its own entry and origin, so it can be named to the user with its
    // line number.
    EXPECT_EQ(addresses[0].origin, "rack3.txt:1");
    EXPECT_EQ(addresses[0].refused_word, c.word);
    EXPECT_EQ(addresses[0].refusal, c.refusal);
    EXPECT_EQ(addresses[1].refusal, "");
    EXPECT_EQ(addresses[1].name, "next");
  }
}

}  // namespace
}  // namespace tolvane
