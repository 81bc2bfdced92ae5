// Writes the seed inputs of every fuzzing program into <dir>/<program>/,
// made with the product's own writers so each seed is an input the reader
// accepts (or a close neighbour of one). Usage: vt_fuzz_seeds <dir>
// (build/fuzz/fuzz/vt_fuzz_seeds fuzz/corpus rewrites them).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "vt_common/agent_group_params.hpp"
#include "vt_common/alert_sequence.hpp"
#include "vt_common/client_keys_params.hpp"
#include "vt_common/file_fragments.hpp"
#include "vt_common/frame.hpp"
#include "vt_common/vt_common_typedef/agent_info.hpp"
#include "vt_common/vt_common_typedef/cluster_status.hpp"
#include "vt_common/vt_common_typedef/file_sync_records.hpp"
#include "vt_common/vt_common_typedef/interaction.hpp"
#include "vt_common/vt_common_typedef/inventory_records.hpp"
#include "vt_common/vt_common_typedef/inventory_transport.hpp"
#include "vt_common/vt_common_typedef/malware_scan_response.hpp"
#include "vt_common/vt_common_typedef/record_json.hpp"
#include "vt_common/vt_common_typedef/row_info.hpp"

namespace fs = std::filesystem;
namespace td = vt_common_typedef;

namespace {

// Set once by main before the first seeder runs; Write reads it for each path, so nothing may call
// Write earlier.
fs::path root;

// The program's folder is made on demand. Opening the stream truncates, so a second run replaces a
// seed of the same name and leaves other files in the folder alone. Binary mode keeps length bytes
// and newlines as given.
void Write(const std::string& program, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / program);
  std::ofstream(root / program / name, std::ios::binary) << bytes;
}

// Puts the selector byte in front, for programs whose first input byte picks the reader:
// Selected(23, "err ...") makes db_replies judge the text after that byte.
std::string Selected(uint8_t choice, std::string_view rest) {
  return std::string(1, static_cast<char>(choice)) + std::string(rest);
}

// Plaintexts in the order of message_readers.hpp.
std::vector<std::string> Plaintexts() {
  td::TVTAgentInfo agent;
  agent.Id = 7;
  agent.Name = "web-7";
  td::TVTClusterStatus status{"master", {}};
  status.Workers.emplace_back().Address = "198.18.0.2";
  td::TVTSharedConfigFileFragment fragment;
  fragment.FileName = "agent.conf";
  fragment.Directory = "default";
  // Octal, with the regular-file type bit (0100000) above the mode 0640; the other fragment record
  // below carries its mode as text instead.
  fragment.Perms = 0100640;
  fragment.FragmentNumber = "0";
  fragment.TotalFragments = "1";
  fragment.IsLastFragment = true;
  td::TVTFileFragment file;
  file.FilePath = "etc/lists/audit-keys";
  file.Perms = "0640";
  file.FragmentNumber = "0";
  file.TotalFragments = "1";
  td::TVTRowInfoTransport row{"sys_osinfo",          "001",       "insert", 1, "1700000000", false,
                              {{"hostname", "web"}}, std::nullopt};
  // A text's position is its selector: MessageSeeds writes the index as the first byte and into
  // the file name, so the key digest, fourth here, becomes byte 3 and "reader_3". An entry added
  // or moved in the middle shifts the selector of every one after it.
  return {
      R"({"rule":{"level":3},"agent":{"id":"001"}})",
      vt_common::AgentGroupUpdatesJson({{"001", "web"}, {"002", ""}}),
      *td::EncodeJson(agent),
      vt_common::ClientKeysDigestText({2, "0123456789abcdef0123456789abcdef"}),
      "001 web-1 any 0123456789abcdef",
      vt_common::MarshalClientKeysStartupData(
          {{"001 web-1 any 0123456789abcdef", "002 db-2 10.0.0.2 fedcba9876543210"},
           {{"001", "web"}}}),
      td::EncodeJson(
          td::TVTSharedConfigHash{"default", "agent.conf", "0123456789abcdef0123456789abcdef"}),
      td::EncodeJson(td::TVTSharedConfigFileRequest{"default", "agent.conf"}),
      td::EncodeJson(fragment),
      td::EncodeJson(td::TVTIntegrityHash{"etc/lists/audit-keys", "5f1a"}),
      td::EncodeJson(td::TVTFileFragmentRequest{"etc/lists/audit-keys", "0"}),
      td::EncodeJson(file),
      td::EncodeJson(td::TVTAgentTableTimeStampTransport{"001", "sys_osinfo", "1700000000"}),
      td::EncodeJson(td::TVTSCATimeStampTransport{"001", {{{"cis_debian", "1700000000"}}}}),
      td::EncodeJson(row),
      "/var/www|/tmp",
      "web:/var/www|/tmp",
      "group:web:/var/www",
      td::MarshalMalwareScanResponse({"scan_result", "clean"}),
      "2",
      "status",
      td::MarshalClusterStatus(status),
  };
}

void MessageSeeds() {
  const auto plaintexts = Plaintexts();
  for (size_t i = 0; i < plaintexts.size(); ++i) {
    const auto choice = static_cast<uint8_t>(i);
    Write("message_plain", "reader_" + std::to_string(i), Selected(choice, plaintexts[i]));
    // The selector stays outside the encryption, in front of the envelope; only the plaintext is
    // sealed. Seal has a fixed key and salt, so the same plaintext gives the same item on every
    // run.
    const std::string envelope =
        td::MarshalInteraction({"fuzz", std::vector<std::string>{vt_fuzz::Seal(plaintexts[i])}});
    Write("message_sealed", "reader_" + std::to_string(i), Selected(choice, envelope));
  }
}

void FrameAndEnvelopeSeeds() {
  const std::string item = vt_fuzz::Seal(R"({"rule":{"level":3}})");
  const std::string small = vt_common::EncodeInteraction({"sync_init_keys_ready", std::nullopt});
  const std::string large = vt_common::EncodeInteraction({"alert_data", {{item, item, item}}});
  std::string one, split, mixed;
  vt_fuzz::AppendChunk(one, small);
  // Base64 text holds no colon, so the first one lies before the payload. Cutting 40 bytes past it
  // leaves the first chunk with the whole header and only the start of the payload.
  const size_t colon = large.find(':');
  vt_fuzz::AppendChunk(split, large.substr(0, colon + 40));
  vt_fuzz::AppendChunk(split, large.substr(colon + 40));
  // An unfinished message is followed by a complete frame, then by bare Base64 text that has no
  // header of its own.
  vt_fuzz::AppendChunk(mixed, large.substr(0, colon + 40));
  vt_fuzz::AppendChunk(mixed, small);
  vt_fuzz::AppendChunk(mixed, "QUJD");
  Write("frame_reassembler", "one_frame", one);
  Write("frame_reassembler", "split_frame", split);
  Write("frame_reassembler", "dropped_pending", mixed);
  Write("envelope", "keys_ready", td::MarshalInteraction({"sync_init_keys_ready", std::nullopt}));
  Write("envelope", "alert", td::MarshalInteraction({"alert_data", {{item}}}));
  // The envelope program hands its whole input to each reader, so a bare item is what gets past
  // the JSON reader's refusal to the decryption.
  Write("envelope", "item", item);
}

void FragmentSeeds() {
  const std::string content(4500, 'x');
  for (const auto& [name, form, choice] :
       {std::tuple{"shared", vt_common::kSharedConfigFragments, 0},
        std::tuple{"integrity", vt_common::kIntegrityFragments, 1}}) {
    // Bit 0 of this byte selects the form in file_fragments, so it must agree with the form that
    // splits the content here.
    std::string input(1, static_cast<char>(choice));
    const std::string total = std::to_string(vt_common::FragmentTotal(form, content.size()));
    for (const auto& piece : vt_common::SplitFragments(form, content)) {
      // The leading byte has bit 0 set, which names the owner "root". It is the same for every
      // piece, because a change of owner restarts the assembly.
      vt_fuzz::AppendChunk(input, "\x01" + total + "\n" + std::to_string(piece.Number) + "\n" +
                                      std::string(piece.Data));
    }
    Write("file_fragments", name, input);
  }
}

void ReplySeeds() {
  td::TVTFimEntry fim;
  fim.FullPath = "/etc/passwd";
  fim.Date = 1700000000;
  Write("db_replies", "fim_rows",
        Selected(0, "ok " + td::DumpJson(nlohmann::ordered_json::array({td::ToJson(fim)}))));
  Write("db_replies", "sys_osinfo_rows",
        Selected(7, R"(ok [{"scan_id":12.5,"hostname":"web","os_name":"Debian"}])"));
  // One id is a number and the other is text with no group beside it; the next seed gives the
  // table as lines, the second without a group.
  Write("db_replies", "groups_json", Selected(22, R"(ok [{"id":1,"group":"web"},{"id":"2"}])"));
  Write("db_replies", "groups_lines", Selected(22, "001|web\n002\n"));
  Write("db_replies", "judge", Selected(23, "err Cannot execute SQL query: locked"));
  Write("db_replies", "agent_id", Selected(24, " 5 "));
  const std::string reply = R"(ok [{"id":1,"group":"web"}])";
  std::string framed(4, '\0');
  // Least significant byte first: the reply is 27 bytes long, so the prefix is 1b 00 00 00.
  for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((reply.size() >> (8 * i)) & 0xff);
  Write("db_exchange", "complete", framed + reply);
  // Two bytes more than the 27 announced, for the over-long result; the next seed ends the stream
  // after 5 of them.
  Write("db_exchange", "over_long", framed + reply + "ok");
  Write("db_exchange", "short", framed + reply.substr(0, 5));
}

void TextSeeds() {
  Write("alert_sequence", "first",
        vt_common::AlertSequenceText({.Session = 0x0123456789abcdef, .Seq = 1}));
  // Both numbers at the top of the 64-bit range, where a reader that overflows would not write the
  // same text back.
  Write("alert_sequence", "largest",
        vt_common::AlertSequenceText({.Session = ~uint64_t{0}, .Seq = ~uint64_t{0}}));
  Write("manager_config", "cluster",
        "<tevra_config>\n  <global><logall>no</logall></global>\n  <vc_cluster>\n"
        "    <node_type>worker</node_type>\n    <client_dst_port>1516</client_dst_port>\n"
        "    <master_ip>198.18.0.1</master_ip>\n    <disabled>no</disabled>\n  </vc_cluster>\n"
        "  <remote><connection>secure</connection></remote>\n</tevra_config>\n");
  // The first two keys have 32 characters, no blanks and no match in another field, so the check
  // that a key stays out of the log text applies to them. The last key, with two characters, is
  // below that check's minimum of 16.
  Write("client_keys_entry", "entries",
        "001 web-1 any 0123456789abcdef0123456789abcdef\n"
        "002 db-2 10.0.0.2 fedcba9876543210fedcba9876543210\n!003 gone any 00\n");
  std::string lines;
  // The marker "--json_data:" is cut between this chunk and the next, so it can only be found by
  // joining them. The next chunk also has a marker that does not start its line.
  vt_fuzz::AppendChunk(lines, "--json_data:{\"rule\":{\"level\":3}}\n--json_da");
  vt_fuzz::AppendChunk(lines, "ta:{\"rule\":{\"level\":5}}\nnoise--json_data:x\n");
  // No newline here: the line ends in the next chunk, 304 characters in all. The length 300 also
  // needs the high byte of the chunk header (2c 01).
  vt_fuzz::AppendChunk(lines, std::string(300, 'a'));
  vt_fuzz::AppendChunk(lines, "tail\n--other:1\n");
  Write("relay_lines", "alerts", lines);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  MessageSeeds();
  FrameAndEnvelopeSeeds();
  FragmentSeeds();
  ReplySeeds();
  TextSeeds();
  return 0;
}
