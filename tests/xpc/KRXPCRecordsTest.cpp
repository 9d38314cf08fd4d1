// The request and response records: their printed forms, codes, archive
// layout (checked against Python's plistlib in both directions), and the
// leniency of their decoders.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "platform/ipc/KeyedArchive.h"
#include "support/TestSupport.h"
#include "xpc/KRAXPCProtocol.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"
#include "xpc/KRXPCResponse.h"
#include "xpc/XPCProtocol.h"

using korv::ipc::KeyedArchiver;
using korv::ipc::KeyedUnarchiver;

namespace {

// Archives a value and decodes the bytes again under the record classes' allowed list. A failure
// in either direction comes back as nullopt with its reason dropped, so a test that needs the
// error text calls the unarchiver itself.
std::optional<fnd::Value> roundTrip(const fnd::Value& v) {
  auto bytes = KeyedArchiver::archivedDataWithRootObject(v);
  if (!bytes) return std::nullopt;
  auto back = KeyedUnarchiver::unarchivedObjectOfClasses(KRXPCAllowedClasses(), bytes->data(),
                                                         bytes->size());
  if (!back) return std::nullopt;
  return std::move(*back);
}

// Gives null for an absent value, for a value that holds no object and for an object of another
// class, so one ASSERT_TRUE on the result covers all three. The pointer shares ownership with the
// value, so it stays usable after a temporary passed in from roundTrip() is gone.
template <class T>
std::shared_ptr<const T> as(const std::optional<fnd::Value>& v) {
  if (!v) return nullptr;
  auto* ref = std::get_if<fnd::ObjectRef>(&v->storage());
  return ref ? std::dynamic_pointer_cast<const T>(*ref) : nullptr;
}

// Archives under a record's class name with whatever keys a test wants,
// as a peer built from other definitions might.
class Forged final : public korv::ipc::SecureCoding {
 public:
  using Fn = std::function<void(korv::ipc::KeyedEncoder&)>;
  // The function is kept and not run here; it writes its keys when the archiver calls
  // encodeWithCoder().
  Forged(std::string cls, Fn fn) : cls_(std::move(cls)), fn_(std::move(fn)) {}
  // This name is what lets a forged archive decode as the real record: the tests below archive a
  // Forged and get a KRXPCRequest or KRXPCResponse back.
  std::string className() const override { return cls_; }
  std::string description() const override { return cls_; }
  void encodeWithCoder(korv::ipc::KeyedEncoder& c) const override { fn_(c); }

 private:
  std::string cls_;
  Fn fn_;
};

// Wraps a Forged as a value, so that it goes through roundTrip() just as a real record does.
fnd::Value forged(const std::string& cls, Forged::Fn fn) {
  return fnd::Value(fnd::ObjectRef(std::make_shared<Forged>(cls, std::move(fn))));
}

// Runs a script with one argument and returns what it printed to standard output; standard error
// is not captured. The result is empty when the process cannot be started, and then no expectation
// fails here, so the caller has to check the output or its effect.
std::string runPython(const std::string& script, const std::string& arg) {
  korv::test::TempDir dir;
  const std::string path = dir.path() + "/script.py";
  korv::test::writeFile(path, script);
  std::string out;
  FILE* p = ::popen(("python3 " + path + " " + arg).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // pclose waits for the child and returns its exit status, so a failed assert inside the Python
  // script fails the calling test here. EXPECT and not ASSERT, since the function returns a value.
  EXPECT_EQ(::pclose(p), 0) << out;
  return out;
}

}  // namespace

// Bits without a name are dropped: 0x80 alone prints "()", and 0xA0, which is 0x80 + 0x20, prints
// the same as 0x20. The 0x7F row shows that the order is not by bit value, as Tunnel (0x4) comes
// before UI and Service (together 0x3). -1 has every bit set and must still print just the seven
// names.
TEST(KRXPCCodes, TargetTextFollowsTheFixedBitOrder) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "()"},
      {0x80, "()"},
      {0x20, "(ORQ)"},
      {0xA0, "(ORQ)"},
      {0x100, "()"},
      {0x24, "(Tunnel, ORQ)"},
      {0x3, "(UI, Service)"},
      {0x7F, "(Tunnel, UI, Service, Firewall, PreLogin, ORQ, Updater)"},
      {-1, "(Tunnel, UI, Service, Firewall, PreLogin, ORQ, Updater)"},
  };
  for (const auto& [target, text] : cases)
    EXPECT_EQ(KRXPCTargetDescription(target), text) << target;
}

TEST(KRXPCCodes, ActionAndResultNames) {
  EXPECT_EQ(KRXPCActionName(50), "clearLogs");
  EXPECT_EQ(KRXPCActionName(72), "sendEventsToORQ");
  EXPECT_EQ(KRXPCActionName(7000), "nativeCommandRequest");
  // Every listed code has a name of its own; the gaps and 7001 print "unknown".
  std::vector<int32_t> named;
  // Both ends count: 0 to 46 gives 47 codes.
  for (int32_t c = 0; c <= 46; ++c) named.push_back(c);
  for (int32_t c : {49, 50, 51, 52, 53, 54, 55, 56, 57, 72, 79, 80, 7000, 10013, 30034})
    named.push_back(c);
  for (int32_t c = 63; c <= 71; ++c) named.push_back(c);
  std::set<std::string> names;
  for (int32_t c : named) {
    EXPECT_NE(KRXPCActionName(c), "unknown") << c;
    names.insert(KRXPCActionName(c));
  }
  // 47 codes from the first range, 15 from the list and 9 from 63 to 71 make 71. A newly named
  // action has to be added above and counted here.
  EXPECT_EQ(named.size(), 71u);
  // A set drops duplicates, so equal sizes mean that no two codes share a name.
  EXPECT_EQ(names.size(), named.size());
  // These are the codes right beside the named ones, such as 47 and 48 between 46 and 49, or 10012
  // just below 10013, plus a negative one. They catch a range that is off by one.
  for (int32_t c : {47, 48, 58, 59, 60, 61, 62, 73, 74, 75, 76, 77, 78, 81, 7001, 10012, -1})
    EXPECT_EQ(KRXPCActionName(c), "unknown") << c;

  // Codes outside 0 to 2 print "Unknown" with a capital, unlike the lower-case "unknown" of the
  // action names. The text is matched exactly, so the two are not interchangeable.
  const std::pair<int32_t, const char*> results[] = {{0, "Failure"},   {1, "Success"},
                                                     {2, "RateLimit"}, {3, "Unknown"},
                                                     {5, "Unknown"},   {-1, "Unknown"}};
  for (const auto& [code, name] : results) EXPECT_EQ(KRXPCResultName(code), name);

  EXPECT_EQ(KRXPCUnknownRequestError().localizedDescription(),
            "Unknown/unimplemented XPC request.");
  // The service name passed in becomes part of the message.
  EXPECT_EQ(KRXPCUnsafeConnectionError("com.korvane.LUMOServiceController").localizedDescription(),
            "Not connecting to service com.korvane.LUMOServiceController because its unsafe.");
  EXPECT_EQ(KRXPCConnectionTimeoutError().localizedDescription(), "Timedout connecting to XPC");
  for (const auto& e : {KRXPCUnknownRequestError(), KRXPCConnectionTimeoutError()})
    EXPECT_EQ(e.domain(), "KRXPCErrorDomain");
  EXPECT_EQ(KRXPCConnectionTimeoutError().code(), 11004);
  EXPECT_EQ(KRXPCUnsafeConnectionError("s").code(), 11003);
  EXPECT_EQ(KRXPCUnknownRequestError().code(), 11001);
}

TEST(KRXPCRecords, Descriptions) {
  KRXPCRequest rum(0x20, 7000, fnd::Dictionary{{"KRXPCRequestParamsKey", fnd::Value("payload")}});
  EXPECT_EQ(rum.description(),
            "XPC Request with Target: (ORQ), Action: nativeCommandRequest requestInfo: {\n"
            "    KRXPCRequestParamsKey = payload;\n}");
  // 0x80 has no target name and 7001 no action name, so this one case covers both fallbacks along
  // with the "(null)" of absent request info.
  EXPECT_EQ(KRXPCRequest(0x80, 7001, std::nullopt).description(),
            "XPC Request with Target: (), Action: unknown requestInfo: (null)");

  EXPECT_EQ(KRXPCResponse::responseFromBoolResult(true)->description(),
            "XPC Response with Result: Success Error: (null) ResponseInfo: (null)");
  // The expected text below is built from the error's own description, so this test fixes where
  // the error stands in the line and not how an error prints.
  auto error = KRXPCUnknownRequestError();
  KRXPCResponse failed(0, error, fnd::Dictionary{{"KRXPCResponseParamsKey", fnd::Value("x")}});
  EXPECT_EQ(failed.description(),
            "XPC Response with Result: Failure Error: " + error.description() +
                " ResponseInfo: {\n    KRXPCResponseParamsKey = x;\n}");
  EXPECT_EQ(KRXPCResponse(5).description(),
            "XPC Response with Result: Unknown Error: (null) ResponseInfo: (null)");
}

// description(limit) has to give exactly the first limit bytes of description(), whichever part of
// the record the cut falls in. The long runs of 'u' and 'r' make many of the cuts fall inside a
// value, and the bare response covers the "(null)" parts.
TEST(KRXPCRecords, DescriptionsUpToALimitAreThePrefixOfTheWhole) {
  const KRXPCRequest request(
      0x20, 7000,
      fnd::Dictionary{
          {"KRXPCRequestParamsKey", fnd::Value("{\"text\":\"" + std::string(300, 'u') + "\"}")}});
  const KRXPCResponse response(
      0,
      fnd::Error::withDescription("KRXPCErrorDomain", 11001, "Unknown/unimplemented XPC request."),
      fnd::Dictionary{{"KRXPCResponseParamsKey", fnd::Value(std::string(200, 'r'))}});
  const KRXPCResponse bare(1);
  for (const std::string& whole :
       {request.description(), response.description(), bare.description()}) {
    SCOPED_TRACE(whole);
    // Starts at 0, which must give an empty string, and goes two past the full length, where the
    // whole text must come back without padding.
    for (size_t limit = 0; limit <= whole.size() + 2; ++limit) {
      // The loop has only the text, so the text tells which record to ask: the prefix "XPC
      // Request" marks the request (rfind with position 0 matches only at the start), equality
      // with the bare text marks the bare response, and the rest is the full response.
      const std::string cut = whole.rfind("XPC Request", 0) == 0 ? request.description(limit)
                              : whole == bare.description()      ? bare.description(limit)
                                                                 : response.description(limit);
      // ASSERT ends the test at the first wrong cut; with EXPECT one mistake could print hundreds
      // of failures.
      ASSERT_EQ(cut, whole.substr(0, limit)) << limit;
    }
  }
}

TEST(KRXPCRecords, ConstructorsAndBoolResults) {
  auto request = KRXPCRequest::initWithTarget(0x20, 72, std::nullopt);
  // No identifier was passed in: the constructor fills in this one itself.
  EXPECT_EQ(request->sourceAppIdentifier(), "com.korvane.orq.rum.native.app");
  EXPECT_FALSE(request->requestInfo());

  for (bool b : {true, false}) {
    auto r = KRXPCResponse::responseFromBoolResult(b);
    EXPECT_EQ(r->result(), b ? 1 : 0);
    EXPECT_FALSE(r->error());
    EXPECT_FALSE(r->responseInfo());
  }
  // The second argument may be a dictionary or an error. These two calls check that each lands in
  // its own field.
  EXPECT_EQ(KRXPCResponse::initWithResult(2, fnd::Dictionary{{"k", fnd::Value(1)}})
                ->responseInfo()
                ->size(),
            1u);
  EXPECT_EQ(KRXPCResponse::initWithResult(0, KRXPCUnknownRequestError())->error()->code(), 11001);
}

TEST(KRXPCRecords, RoundTripThroughTheArchive) {
  // The empty string has to come back as an empty string and not as a missing key. The time needs
  // more than 32 bits, so a narrowing anywhere on the way would break the comparison of
  // requestInfo() below.
  fnd::Dictionary event{{"eventData", fnd::Value("")},
                        {"eventKey", fnd::Value("id")},
                        {"eventTimeUs", fnd::Value(int64_t{1718000000123456})},
                        {"eventID", fnd::Value(int64_t{2254849})}};
  auto request = std::make_shared<KRXPCRequest>(
      0x20, 72, fnd::Dictionary{{"KRXPCRequestParamsKey", fnd::Value(event)}});
  auto back = as<KRXPCRequest>(roundTrip(fnd::Value(fnd::ObjectRef(request))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->xpcTarget(), 0x20);
  EXPECT_EQ(back->xpcAction(), 72);
  EXPECT_EQ(back->requestInfo(), request->requestInfo());
  EXPECT_EQ(back->sourceAppIdentifier(), "com.korvane.orq.rum.native.app");

  // A request placed inside the response's info makes the archive hold one record within another,
  // next to an error and a plain string.
  auto response = std::make_shared<KRXPCResponse>(
      0, fnd::Error::withDescription("D", 7, "<NativeAppExistWithSameParent>"),
      fnd::Dictionary{{"KRXPCResponseParamsKey", fnd::Value("{\"response\":{}}")},
                      {"nested", fnd::Value(fnd::ObjectRef(request))}});
  auto r = as<KRXPCResponse>(roundTrip(fnd::Value(fnd::ObjectRef(response))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result(), 0);
  EXPECT_EQ(r->error(), response->error());
  EXPECT_NE(r->description().find("<NativeAppExistWithSameParent>"), std::string::npos);
  EXPECT_EQ(*fnd::findString(*r->responseInfo(), "KRXPCResponseParamsKey"), "{\"response\":{}}");
  // The nested value must come back as a real KRXPCRequest and not as a plain dictionary of its
  // keys.
  EXPECT_TRUE(as<KRXPCRequest>(*fnd::find(*r->responseInfo(), "nested")));
}

// A field of the wrong kind must not fail the decode: an object field becomes absent, an integer
// field becomes 0, and the record itself still arrives. Code that reads a decoded record can
// therefore not take any optional field for granted.
TEST(KRXPCRecords, WrongKindsAndMissingKeysBecomeAbsent) {
  auto request = as<KRXPCRequest>(roundTrip(forged("KRXPCRequest", [](korv::ipc::KeyedEncoder& c) {
    c.encodeObject(fnd::Value(fnd::Array{fnd::Value("not"), fnd::Value("a dictionary")}),
                   "RequestInfoEncodingKey");
    c.encodeObject(fnd::Value(int64_t{12}), "SourceAppIdentifier");
  })));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->xpcTarget(), 0);
  EXPECT_EQ(request->xpcAction(), 0);
  EXPECT_FALSE(request->requestInfo());
  // The decoder leaves the identifier absent here. The default that the constructor sets does not
  // stand in for a value the peer sent wrongly.
  EXPECT_FALSE(request->sourceAppIdentifier());

  auto bare = as<KRXPCRequest>(roundTrip(forged("KRXPCRequest", [](korv::ipc::KeyedEncoder& c) {
    c.encodeObject(fnd::Value("text"), "TargetEncodingKey");  // an object where an integer belongs
    c.encodeInt64(int64_t{1} << 40, "ActionEncodingKey");     // out of the 32-bit range
  })));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->xpcTarget(), 0);
  EXPECT_EQ(bare->xpcAction(), 0);

  auto response =
      as<KRXPCResponse>(roundTrip(forged("KRXPCResponse", [](korv::ipc::KeyedEncoder& c) {
        // The good result sits between two bad fields' worth of checks: it must survive as 1
        // although the error and the info are both discarded.
        c.encodeInt32(1, "ResultEncodingKey");
        c.encodeObject(fnd::Value("not an error"), "ErrorEncodingKey");
        c.encodeObject(fnd::Value(fnd::Array{}), "ResponseInfoEncodingKey");
      })));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), 1);
  EXPECT_FALSE(response->error());
  EXPECT_FALSE(response->responseInfo());

  auto empty =
      as<KRXPCResponse>(roundTrip(forged("KRXPCResponse", [](korv::ipc::KeyedEncoder&) {})));
  ASSERT_TRUE(empty);
  // A response without a result key reads as 0, which prints as "Failure", so an empty record is
  // never taken for a success.
  EXPECT_EQ(empty->result(), 0);
  EXPECT_FALSE(empty->error());
  EXPECT_FALSE(empty->responseInfo());
}

// The flag belongs to the class and not to an object, so it affects every KRXPCRequest in the
// process while it is off.
TEST(KRXPCRecords, SupportsSecureCodingFlagGatesBothDirections) {
  auto request = fnd::Value(fnd::ObjectRef(KRXPCRequest::initWithTarget(0x20, 7000, std::nullopt)));
  // Archived while the flag is still on. The bytes are therefore good, and the refusal to decode
  // them below can only come from the flag.
  auto bytes = KeyedArchiver::archivedDataWithRootObject(request);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(KRXPCRequest::supportsSecureCoding());
  KRXPCRequest::setSupportsSecureCoding(false);
  // EXPECT and not ASSERT while the flag is off: an early return would skip the line that turns it
  // on again and make later tests in this process fail.
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(request));
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClasses(KRXPCAllowedClasses(), bytes->data(),
                                                          bytes->size()));
  EXPECT_TRUE(KRXPCResponse::supportsSecureCoding());  // class-wide, per class
  // Has to be restored before the test ends; the round trip after it shows that both directions
  // work again.
  KRXPCRequest::setSupportsSecureCoding(true);
  EXPECT_TRUE(as<KRXPCRequest>(roundTrip(request)));
}

TEST(KRXPCRecords, ConfigureAllowedClassesSetsBothDirectionsOfExecuteRequest) {
  auto interface = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
  EXPECT_EQ(interface->protocol().name, "XPCProtocol");
  // Before the configuration just one class is listed for the argument, so the nine names below
  // come from configureAllowedClasses().
  EXPECT_EQ(interface->classes(KRAXPCProtocol::kExecuteRequestSelector, 0, false)->size(), 1u);
  configureAllowedClasses(*interface);
  // Kept in alphabetical order, because the vectors are compared element by element with what
  // names() returns.
  const std::vector<std::string> nine{"KRXPCRequest", "KRXPCResponse", "NSArray",
                                      "NSData",       "NSDictionary",  "NSError",
                                      "NSNull",       "NSNumber",      "NSString"};
  EXPECT_EQ(interface->classes(KRAXPCProtocol::kExecuteRequestSelector, 0, false)->names(), nine);
  EXPECT_EQ(interface->classes(KRAXPCProtocol::kExecuteRequestSelector, 0, true)->names(), nine);
  // The getVersion selector lists NSString alone, so the nine classes do not spill over to it.
  EXPECT_EQ(interface->classes(KRAXPCProtocol::kGetVersionSelector, 0, true)->names(),
            std::vector<std::string>{"NSString"});
}

TEST(KRXPCRecords, PythonPlistlibReadsTheArchive) {
  auto request = std::make_shared<KRXPCRequest>(
      0x20, 7000,
      fnd::Dictionary{{"KRXPCRequestParamsKey", fnd::Value("{\"k\":1}")},
                      {"n", fnd::Value(int64_t{-5})}});
  auto bytes = KeyedArchiver::archivedDataWithRootObject(fnd::Value(fnd::ObjectRef(request)));
  ASSERT_TRUE(bytes);
  korv::test::TempDir dir;
  const std::string file = dir.path() + "/archive.plist";
  // Built from iterators because the archive is binary and may hold zero bytes, at which a C
  // string would end.
  korv::test::writeFile(file, std::string(bytes->begin(), bytes->end()));
  // The script follows the archive as a reader without this code would: $top.root is a UID that
  // indexes $objects, entry 0 is the '$null' marker, and strings, classes and collections are
  // reached through further UIDs, while the two integers stand inline. The pairs are sorted by
  // key, so the dictionary's order in the archive does not matter.
  const std::string script = R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    p = plistlib.load(f)
assert p['$archiver'] == 'NSKeyedArchiver' and p['$version'] == 100000
objs = p['$objects']
assert objs[0] == '$null'
def obj(uid):
    assert isinstance(uid, plistlib.UID)
    return objs[uid.data]
req = obj(p['$top']['root'])
cls = obj(req['$class'])
info = obj(req['RequestInfoEncodingKey'])
icls = obj(info['$class'])
keys = [obj(k) for k in info['NS.keys']]
vals = [obj(v) for v in info['NS.objects']]
print(cls['$classname'], ','.join(cls['$classes']), req['TargetEncodingKey'], req['ActionEncodingKey'],
      obj(req['SourceAppIdentifier']), icls['$classname'], ','.join(icls['$classes']),
      ';'.join('%s=%s' % kv for kv in sorted(zip(keys, vals))))
)";
  // Python prints 0x20 as 32, and its print adds the spaces and the final newline. The 'K' key
  // sorts before "n", as upper case comes first.
  EXPECT_EQ(
      runPython(script, file),
      "KRXPCRequest KRXPCRequest,NSObject 32 7000 com.korvane.orq.rum.native.app NSDictionary "
      "NSDictionary,NSObject KRXPCRequestParamsKey={\"k\":1};n=-5\n");
}

TEST(KRXPCRecords, ArchiveWrittenByPythonDecodes) {
  // NSKeyedArchiver's layout as a peer on the original platform writes it:
  // mutable collection classes, shared class entries, a nil error.
  const std::string script = R"(
import plistlib, sys
U = plistlib.UID
objs = ['$null',
  {'$class': U(2), 'ResultEncodingKey': 1, 'ErrorEncodingKey': U(0), 'ResponseInfoEncodingKey': U(3)},
  {'$classname': 'KRXPCResponse', '$classes': ['KRXPCResponse', 'NSObject']},
  {'$class': U(6), 'NS.keys': [U(4)], 'NS.objects': [U(5)]},
  'KRXPCResponseParamsKey',
  '{"response":{"policy":{}}}',
  {'$classname': 'NSMutableDictionary', '$classes': ['NSMutableDictionary', 'NSDictionary', 'NSObject']},
]
archive = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'root': U(1)}, '$objects': objs}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(archive, f, fmt=plistlib.FMT_BINARY)
)";
  korv::test::TempDir dir;
  const std::string file = dir.path() + "/from-python.plist";
  // The script prints nothing, so the output is ignored. A failed run shows up inside runPython()
  // and again in the check for an empty file.
  runPython(script, file);
  const std::string bytes = korv::test::readFile(file);
  ASSERT_FALSE(bytes.empty());
  auto v = KeyedUnarchiver::unarchivedObjectOfClasses(
      KRXPCAllowedClasses(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Checked before the value is used, and the unarchiver's own message is printed on failure.
  ASSERT_TRUE(v) << v.error();
  auto response = as<KRXPCResponse>(*v);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), 1);
  // The script points ErrorEncodingKey at UID 0, the '$null' entry, which has to read as no error.
  EXPECT_FALSE(response->error());
  // The info was written as an NSMutableDictionary, and findString() must be able to read it like
  // any other dictionary.
  EXPECT_EQ(*fnd::findString(*response->responseInfo(), "KRXPCResponseParamsKey"),
            "{\"response\":{\"policy\":{}}}");
}
