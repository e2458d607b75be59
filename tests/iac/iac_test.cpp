// ciac: the datagram's exact bytes, names with spaces, an odd quote in the
// data, the sender's scope read once, adjust messages, configuration from
// the databases with its defaults, an oversized datagram dropped while
// reception goes on, and Closedown ending the receive thread (also from
// inside a callback).
// Everything travels on 127.255.255.255 and ports of this test process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "libiac.h"
#include "qbenv.h"
#include "testsupport.h"

namespace {

// A plain UDP socket on a port of this test, to see or send exact bytes.
class RawUdp {
 public:
  // With reuse on, this socket shares the port with the channels under test, so it sees the same
  // broadcasts they do. Passing false holds the port alone, which is how the bind failure case is
  // forced. SO_BROADCAST is what allows sending to 127.255.255.255.
  explicit RawUdp(int port, bool reuse = true) : port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A failed socket or bind is only recorded here, not thrown, so each test checks Bound()
    // before relying on the socket.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawUdp() { close(fd_); }
  bool Bound() const { return bound_; }
  // The next datagram, or "<none>" after ms.
  std::string Recv(int ms = 5000) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "<none>";
    char buf[2048];
    // 2048 bytes is more than the largest datagram sent here (600 bytes), so a datagram is never
    // cut by this buffer.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, (size_t)n);
  }
  void Send(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port_);
    // Sends to the loopback broadcast on the object's own port, so every socket bound there with
    // reuse may receive the datagram, this one included.
    inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              (ssize_t)bytes.size());
  }

 private:
  int fd_;
  int port_;
  bool bound_;
};

// Counts the entries of /proc/self/task other than "." and "..", which is the number of threads in
// this process.
int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// An installation whose global messages stay on this machine.
qb::Install Loopback(int workstation = 5) {
  qb::Install in;
  in.workstation = workstation;
  in.globalAddress = CIAC_LOCAL_ADDRESS;
  in.globalPort = qb::TestPort();
  in.localPort = qb::TestPort();
  return in;
}

// Each test gets a listener initialised with mode 1 whose messages collect in heard. The second
// argument of Initialise reappears as the last field of every datagram that channel sends.
class Channel : public ::testing::Test {
 protected:
  // The channel reads its configuration when it is made, so after the
  // installation exists.
  void SetUp() override {
    qb::Create(Loopback());
    own.reset(new ciac);
    ASSERT_EQ(listener().Initialise(&heard, 1, "listener"), 1);
  }
  // Resetting destroys the listener, and its destructor closes it down before the next test
  // creates a fresh installation.
  void TearDown() override { own.reset(); }
  ciac& listener() { return *own; }
  qb::MessageLog heard;
  std::unique_ptr<ciac> own;
};

// The sender is initialised with nullptr as its owner and mode 2, so its datagrams end in "5 2".
TEST_F(Channel, TheDatagramByteForByteAndItsDelivery) {
  RawUdp wire(qb::TestPort());
  ASSERT_TRUE(wire.Bound());
  ciac sender;
  ASSERT_EQ(sender.Initialise(nullptr, 2, "cdatabase"), 1);
  // 37 is the datagram's length without a terminator: "5 7 1 2 3 " (10) plus "'a\xACb'" (5), a
  // space, "'cdatabase'" (11), a space, "'- -'" (5) and " 5 2" (4). The space in the data travels
  // as byte 0xAC.
  EXPECT_EQ(sender.Tx(7, 1, 2, 3, reinterpret_cast<const unsigned char*>("a b")), 37);
  EXPECT_EQ(wire.Recv(),
            "5 7 1 2 3 'a\xAC"
            "b' 'cdatabase' '- -' 5 2");
  // The listener hears the sender because both use the same port. The 0xAC is delivered as a space
  // again.
  ASSERT_TRUE(heard.WaitCount(1, 5000));
  EXPECT_EQ(heard.Messages()[0], (qb::Message{5, 7, 1, 2, 3, "a b"}));
  EXPECT_STREQ(listener().GetSenderName(), "cdatabase");
  EXPECT_STREQ(listener().GetRecipientName(), "- -");
  EXPECT_EQ(listener().GetSenderWorkstation(), 5);
  // The scope is read once.
  EXPECT_EQ(listener().GetLastMessageMode(), 2);
  // The second read returns 0 because the first read consumed the scope.
  EXPECT_EQ(listener().GetLastMessageMode(), 0);

  // No data: an empty field, delivered as an empty text.
  heard.Clear();
  // A null text is sent as an empty quoted field.
  sender.Tx(8, 0, 0, 0, nullptr);
  EXPECT_EQ(wire.Recv(), "5 8 0 0 0 '' 'cdatabase' '- -' 5 2");
  ASSERT_TRUE(heard.WaitCount(1, 5000));
  EXPECT_EQ(heard.Messages()[0], (qb::Message{5, 8, 0, 0, 0, ""}));

  // Another first number, and a text sent as it is with its NUL.
  sender.Tx(99, 8, 4000000000u, 0, 0, reinterpret_cast<const unsigned char*>("x"));
  // The seven-argument form puts 99 first, and 4000000000 is written as an unsigned number.
  EXPECT_EQ(wire.Recv(), "99 8 4000000000 0 0 'x' 'cdatabase' '- -' 5 2");
  // The raw form sends the bytes as they are, up to and including the NUL: 5 letters plus 1 makes
  // 6. It returns that count.
  EXPECT_EQ(sender.Tx(reinterpret_cast<const unsigned char*>("hello")), 6);
  EXPECT_EQ(wire.Recv(), std::string("hello", 6));
  sender.Closedown();
}

TEST_F(Channel, NamesWithSpacesArriveWholeAndTheRecipientIsPassedOn) {
  RawUdp wire(qb::TestPort());
  ciac sender;
  // The quotes keep "my sender" as one field, so its space never splits it on decoding.
  ASSERT_EQ(sender.Initialise(nullptr, 1, "my sender"), 1);
  sender.SetRecipientName("the recipient");
  sender.Tx(3, 0, 0, 0, reinterpret_cast<const unsigned char*>("d"));
  EXPECT_EQ(wire.Recv(), "5 3 0 0 0 'd' 'my sender' 'the recipient' 5 1");
  ASSERT_TRUE(heard.WaitCount(1, 5000));
  EXPECT_STREQ(listener().GetSenderName(), "my sender");
  EXPECT_STREQ(listener().GetRecipientName(), "the recipient");
  EXPECT_EQ(listener().GetLastMessageMode(), 1);
  // The listener's next message carries the recipient it last heard.
  listener().Tx(4, 0, 0, 0, nullptr);
  std::string next = wire.Recv();
  if (next.compare(0, 4, "5 3 ") == 0) next = wire.Recv();  // the sender's own copy came first
  // The listener's own datagram carries its name and mode 1, plus the recipient taken from the
  // message it last received.
  EXPECT_EQ(next, "5 4 0 0 0 '' 'listener' 'the recipient' 5 1");
  sender.Closedown();
}

TEST_F(Channel, AnOddQuoteShiftsTheFieldsThatFollow) {
  RawUdp wire(qb::TestPort());
  // This datagram has seven quotes where the format expects six, because of the apostrophe inside
  // the data.
  wire.Send("5 7 1 2 3 'it's\xAChere' 'cdatabase' '- -' 5 2");
  ASSERT_TRUE(heard.WaitCount(1, 5000));
  // With the quote count shifted, the data field takes in the sender field and part of the
  // recipient, and the 0xAC inside it turns back into a space.
  EXPECT_EQ(heard.Messages()[0], (qb::Message{5, 7, 1, 2, 3, "it's here' 'cdatabase' '-"}));
  EXPECT_STREQ(listener().GetSenderName(), "-' 5 2");
  EXPECT_STREQ(listener().GetRecipientName(), "");
  // Nothing parses as a workstation or a mode after the shift, so both read as 0.
  EXPECT_EQ(listener().GetSenderWorkstation(), 0);
  EXPECT_EQ(listener().GetLastMessageMode(), 0);
}

TEST_F(Channel, AdjustMessagesTravelAsData) {
  ciac sender;
  ASSERT_EQ(sender.Initialise(nullptr, 1, "adj"), 1);
  // Null parameters travel as "0". A last parameter without '=' travels as it is, which gives the
  // text checked below.
  sender.TxAdjustMsg(9, "A", "B", "gain=3.5", nullptr, nullptr, "x");
  ASSERT_TRUE(heard.WaitCount(1, 5000));
  qb::Message m = heard.Messages()[0];
  EXPECT_EQ(m, (qb::Message{5, 9, 0, 0, 0, "A,B,gain=3.5,0,0,x"}));
  IAC_ADJUSTMESSAGE adjust;
  ASSERT_EQ(listener().DecodeAdjustMessage(reinterpret_cast<const unsigned char*>(m.data.c_str()), &adjust), 1);
  EXPECT_STREQ(adjust.acSender, "A");
  EXPECT_STREQ(adjust.acReceiver, "B");
  EXPECT_STREQ(adjust.acParam[0], "gain");
  EXPECT_STREQ(adjust.acValue[0], "3.5");
  // iValue truncates the value toward zero: "3.5" gives 3, while fValue keeps 3.5.
  EXPECT_EQ(adjust.iValue[0], 3);
  EXPECT_FLOAT_EQ(adjust.fValue[0], 3.5f);
  for (int i : {1, 2}) {
    EXPECT_STREQ(adjust.acParam[i], "");
    EXPECT_STREQ(adjust.acValue[i], "0");
    EXPECT_EQ(adjust.iValue[i], 0);
    EXPECT_EQ(adjust.fValue[i], 0.0f);
  }
  EXPECT_STREQ(adjust.acParam[3], "");
  // "x" has no '=', so the whole of it lands in the value and the parameter stays empty.
  EXPECT_STREQ(adjust.acValue[3], "x");
  EXPECT_EQ(adjust.iValue[3], 0);
  EXPECT_EQ(adjust.fValue[3], 0.0f);
  sender.Closedown();
}

TEST_F(Channel, ADatagramLargerThan512BytesIsDroppedAndReceptionGoesOn) {
  qb::DebugCapture debug;
  ASSERT_TRUE(debug.Ready());
  RawUdp wire(qb::TestPort());
  // 512 bytes fit (the data field is cut when decoded).
  wire.Send("1 2 0 0 0 '" + std::string(501, 'f'));
  ASSERT_TRUE(heard.WaitCount(1, 5000));
  EXPECT_EQ(heard.Messages()[0].data, std::string(298, 'f'));
  // 513 and 600 bytes: dropped, each with a line on the debug output.
  wire.Send(std::string(513, 'o'));
  // 11 bytes of prefix plus 589 makes 600 bytes, the second datagram over the limit.
  wire.Send("1 4 0 0 0 '" + std::string(589, 'g'));
  EXPECT_TRUE(debug.WaitFor("Datagram of more than 512 bytes dropped", 5000)) << debug.Text();
  // The next message still arrives, and nothing of the long ones did.
  wire.Send("1 3 0 0 0 'late' 'x' 'y' 0 1");
  ASSERT_TRUE(heard.WaitCount(2, 5000));
  EXPECT_EQ(heard.Messages()[1].msg, 3);
  EXPECT_EQ(heard.Messages()[1].data, "late");
  // Dropping an oversized datagram leaves the receive thread running.
  EXPECT_TRUE(listener().bRunning);
  // Only two messages arrived, so neither long datagram was delivered in any form.
  EXPECT_FALSE(heard.WaitCount(3, 200));
}

TEST(Closedown, EndsTheReceiveThreadAndClosesTheSocket) {
  qb::Create(Loopback());
  int before = Threads();
  {
    qb::MessageLog heard;
    ciac c;
    ASSERT_EQ(c.Initialise(&heard, 1, "c"), 1);
    // Initialise starts exactly one thread, the receiver.
    EXPECT_EQ(Threads(), before + 1);
    // Closedown runs on another thread so that a hang shows up as a failed wait after 10 seconds
    // rather than a blocked test.
    auto done = std::async(std::launch::async, [&] { return c.Closedown(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), 1);
    // The receive thread is gone (the helper thread of the async call may
    // take a moment longer to end).
    EXPECT_TRUE(tt::WaitFor([&] { return Threads() == before; }, 5000)) << Threads();
    EXPECT_FALSE(c.bRunning);
    EXPECT_EQ(c.sSocket, INVALID_SOCKET);
    EXPECT_EQ(c.Closedown(), 1);  // twice is harmless
    // Initialised again it works again.
    ASSERT_EQ(c.Initialise(&heard, 1, "c"), 1);
    // The temporary socket sends and then closes at the end of this statement.
    RawUdp(qb::TestPort()).Send("1 2 0 0 0 'again' 'x' 'y' 0 1");
    EXPECT_TRUE(heard.WaitCount(1, 5000));
  }  // the destructor closes it down
  EXPECT_TRUE(tt::WaitFor([&] { return Threads() == before; }, 5000)) << Threads();
}

// An owner that closes the channel from inside its callback.
struct Quitter : ccallback {
  // Set before Initialise, because the callback runs on the receive thread and reaches the channel
  // through this pointer.
  ciac* channel = nullptr;
  // Atomic because the receive thread increments it while the test thread reads it.
  std::atomic<int> calls{0};
  int Callback(int, int, int, int, int, unsigned char*) override {
    calls++;
    channel->Closedown();
    return 0;
  }
};

TEST(Closedown, FromInsideTheCallbackEndsTheThreadAfterIt) {
  qb::Create(Loopback());
  int before = Threads();
  Quitter owner;
  ciac c;
  owner.channel = &c;
  ASSERT_EQ(c.Initialise(&owner, 1, "c"), 1);
  RawUdp wire(qb::TestPort());
  wire.Send("1 2 0 0 0 'one' 'x' 'y' 0 1");
  wire.Send("1 2 0 0 0 'two' 'x' 'y' 0 1");
  ASSERT_TRUE(tt::WaitFor([&] { return Threads() == before; }, 5000));
  // Two datagrams were sent but only one callback ran: closing down inside the callback ends the
  // thread once the callback returns, before the second datagram is handled.
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(c.sSocket, INVALID_SOCKET);
}

TEST(Configuration, MissingEntriesTakeTheirDefaultsAndStoreThePorts) {
  qb::Install in;
  // An installation with no IAC entries, so the constructor falls back to every default.
  qb::Create(in);
  ciac c;
  EXPECT_EQ(c.iWorkstation, 0);
  EXPECT_EQ(c.iChannel, 0);
  EXPECT_EQ(c.iLocalPort, CIAC_DEFAULT_LOCAL_PORT);
  EXPECT_EQ(c.iGlobalPort, CIAC_DEFAULT_GLOBAL_PORT);
  EXPECT_STREQ(c.acGlobalAddress, CIAC_DEFAULT_GLOBAL_ADDRESS);
  EXPECT_EQ(c.iMode, 1);
  EXPECT_STREQ(c.acName, "- -");
  // The constructor writes the ports and the address it used into global.sql, but writes nothing
  // into local.sql.
  std::vector<std::string> rows = qb::Rows(in.DatabaseFolder() + "global.sql", "SYS");
  EXPECT_EQ(rows, (std::vector<std::string>{"IAC|LocalPort|40100", "IAC|GlobalPort|40200",
                                            std::string("IAC|GlobalAddress|") + CIAC_DEFAULT_GLOBAL_ADDRESS}));
  EXPECT_TRUE(qb::Rows(in.DatabaseFolder() + "local.sql", "LOC").empty());
}

TEST(Configuration, WithoutAnyDatabaseTheDefaultsStand) {
  ciac c;
  EXPECT_EQ(c.iWorkstation, 0);
  EXPECT_EQ(c.iLocalPort, CIAC_DEFAULT_LOCAL_PORT);
  EXPECT_EQ(c.iGlobalPort, CIAC_DEFAULT_GLOBAL_PORT);
  // Never initialised: sending fails cleanly.
  EXPECT_EQ(c.Tx(1, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(c.Closedown(), 1);
}

TEST(Configuration, TheWorkstationsChannelIsAddedToThePort) {
  qb::Install in = Loopback(3);
  in.channel = 1;
  qb::Create(in);
  RawUdp wire(qb::TestPort() + 1);
  qb::MessageLog heard;
  ciac c;
  EXPECT_EQ(c.iWorkstation, 3);
  EXPECT_EQ(c.iChannel, 1);
  ASSERT_EQ(c.Initialise(&heard, 2, "ch"), 1);
  // The receive port is the configured local port plus the channel number: here the test port plus
  // 1, which is where the raw socket listens.
  EXPECT_EQ(ntohs(c.saRx.sin_port), qb::TestPort() + 1);
  c.Tx(1, 0, 0, 0, nullptr);
  // Workstation 3 appears both as the first field and as the second to last field.
  EXPECT_EQ(wire.Recv(), "3 1 0 0 0 '' 'ch' '- -' 3 2");
  ASSERT_TRUE(heard.WaitCount(1, 5000));  // it hears itself
  c.Closedown();
}

TEST(Configuration, AnAddressThatIsNoAddressFallsBackToTheDefault) {
  qb::Install in = Loopback();
  in.globalAddress = "not.an.address";
  qb::Create(in);
  ciac c;
  // The address is kept as configured text even though it does not parse.
  EXPECT_STREQ(c.acGlobalAddress, "not.an.address");
  ASSERT_EQ(c.Initialise(nullptr, 2, "x"), 1);  // binds only; nothing is sent here
  // The transmit address that Initialise sets up falls back to the limited broadcast address.
  EXPECT_EQ(c.saTx.sin_addr.s_addr, htonl(INADDR_BROADCAST));
  c.Closedown();
}

TEST(Configuration, ABindFailureLeavesSending) {
  qb::Create(Loopback());
  qb::DebugCapture debug;
  // This socket holds the port without reuse, so the channel's bind fails.
  RawUdp taken(qb::TestPort(), false);  // holds the port without sharing it
  ASSERT_TRUE(taken.Bound());
  ciac c;
  // A failed bind makes Initialise return 0, yet Tx afterwards still sends, and the datagram
  // reaches the socket that holds the port.
  EXPECT_EQ(c.Initialise(nullptr, 1, "x"), 0);
  EXPECT_TRUE(debug.WaitFor("RX address not bound! - Error 10048", 5000)) << debug.Text();
  EXPECT_GT(c.Tx(1, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(taken.Recv(), "5 1 0 0 0 '' 'x' '- -' 5 1");
  c.Closedown();
}

struct DecodeCase {
  const char* what;
  std::string text;
  int first, msg, p1, p2, p3;
  const char* data;
  const char* sender;
  const char* recipient;
  int workstation, mode;
};

TEST(Decode, MessagesFromTheWire) {
  const DecodeCase cases[] = {
      {"example",
       "5 7 1 2 3 'a\xAC"
       "b' 'cdatabase' '- -' 5 2",
       5, 7, 1, 2, 3, "a b", "cdatabase", "- -", 5, 2},
      {"unsigned parameters above the int range", "0 1 4294967295 2147483648 7 '' '' '' 0 0", 0, 1, -1, INT_MIN, 7, "",
       "", "", 0, 0},
      {"negative numbers", "-3 -4 0 0 0 'x' 's' 'r' -9 1", -3, -4, 0, 0, 0, "x", "s", "r", -9, 1},
      {"empty text", "", 0, 0, 0, 0, 0, "", "", "", 0, 0},
      {"too few fields", "12 34", 12, 34, 0, 0, 0, "", "", "", 0, 0},
      {"garbage numbers", "x y z 1e5 -- 'd' 's' 'r' w v", 0, 0, 0, 1, 0, "d", "s", "r", 0, 0},
      {"huge numbers held", "99999999999999999999 1 0 0 0 '' '' '' 0 0", -1, 1, 0, 0, 0, "", "", "", 0, 0},
  };
  ciac c;
  for (const DecodeCase& k : cases) {
    // The -100 sentinels show that each output is written on every path, including the ones that
    // end as 0.
    int first = -100, msg = -100, p1 = -100, p2 = -100, p3 = -100, ws = -100, mode = -100;
    unsigned char data[CIAC_FIELD_SIZE];
    char sender[CIAC_FIELD_SIZE], recipient[CIAC_FIELD_SIZE];
    EXPECT_EQ(c.DecodeMessage(reinterpret_cast<const unsigned char*>(k.text.data()), (int)k.text.size(), &first, &msg,
                              &p1, &p2, &p3, data, sender, recipient, &ws, &mode),
              0);
    EXPECT_EQ(std::vector<int>({first, msg, p1, p2, p3, ws, mode}),
              std::vector<int>({k.first, k.msg, k.p1, k.p2, k.p3, k.workstation, k.mode}))
        << k.what;
    EXPECT_STREQ(reinterpret_cast<char*>(data), k.data) << k.what;
    EXPECT_STREQ(sender, k.sender) << k.what;
    EXPECT_STREQ(recipient, k.recipient) << k.what;
  }
  // Only len bytes count, and the object is left alone.
  int msg = 0;
  // With len 3 only "1 2" is read, so msg is 2 and not 234. The null outputs are skipped without
  // fault.
  c.DecodeMessage(reinterpret_cast<const unsigned char*>("1 234 0"), 3, nullptr, &msg, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(msg, 2);
  // Decoding does not touch the object's own sender name, which keeps its default.
  EXPECT_STREQ(c.GetSenderName(), "- -");
}

TEST(Decode, AdjustTexts) {
  struct {
    const char* text;
    const char* sender;
    const char* receiver;
    const char* param0;
    const char* value0;
    int int0;
    float float0;
  } const cases[] = {
      {"A,B,gain=3.5,0,0,x", "A", "B", "gain", "3.5", 3, 3.5f},
      {"A,B,=7", "A", "B", "", "7", 7, 7.0f},
      {"A,B,a=b=c", "A", "B", "a", "b=c", 0, 0.0f},
      {"A,B,v=", "A", "B", "v", "", 0, 0.0f},
      {"S", "", "", "", "", 0, 0.0f},  // a single character is too short to split
      {"SR", "SR", "", "", "", 0, 0.0f},
  };
  ciac c;
  for (const auto& k : cases) {
    IAC_ADJUSTMESSAGE a;
    ASSERT_EQ(c.DecodeAdjustMessage(reinterpret_cast<const unsigned char*>(k.text), &a), 1);
    EXPECT_STREQ(a.acSender, k.sender) << k.text;
    EXPECT_STREQ(a.acReceiver, k.receiver) << k.text;
    EXPECT_STREQ(a.acParam[0], k.param0) << k.text;
    EXPECT_STREQ(a.acValue[0], k.value0) << k.text;
    EXPECT_EQ(a.iValue[0], k.int0) << k.text;
    EXPECT_FLOAT_EQ(a.fValue[0], k.float0) << k.text;
  }
  // The 200-byte sender and the 150-byte parameter are cut to 127 characters plus a terminator.
  std::string big = std::string(200, 's') + ",r," + std::string(150, 'p') + "=" + std::string(150, 'v');
  IAC_ADJUSTMESSAGE a;
  ASSERT_EQ(c.DecodeAdjustMessage(reinterpret_cast<const unsigned char*>(big.c_str()), &a), 1);
  EXPECT_EQ(std::string(a.acSender), std::string(127, 's'));
  EXPECT_EQ(std::string(a.acParam[0]), std::string(127, 'p'));
  // A null text or a null result gives 0 and no decoding.
  EXPECT_EQ(c.DecodeAdjustMessage(nullptr, &a), 0);
  EXPECT_EQ(c.DecodeAdjustMessage(reinterpret_cast<const unsigned char*>("a,b"), nullptr), 0);
}

TEST(Encode, MessageTextAndSpaceHiding) {
  ciac c;
  c.iWorkstation = 2;
  // The sender and recipient default to "- -", the mode to 1, and the workstation comes from the
  // field set above.
  EXPECT_STREQ(c.EncodeMessage(1, 2, 3, 4, 5, reinterpret_cast<const unsigned char*>("x y")),
               "1 2 3 4 5 'x y' '- -' '- -' 2 1");
  char text[] = "a b 'c d' e";
  // Encode turns spaces outside quotes into 0xAC and leaves the quoted "c d" alone. Decode
  // reverses this exactly.
  c.Encode(text);
  EXPECT_STREQ(text,
               "a\xAC"
               "b\xAC'c d'\xAC"
               "e");
  c.Decode(text);
  EXPECT_STREQ(text, "a b 'c d' e");
}

}  // namespace
