/*
 * Runs the parameter providers against a fake camera and checks both what they return and what
 * they send. The fixture takes providers from the real device and channel tables, so keys,
 * parameter names and flags are tested along with the provider class. Reads are checked through
 * the camera's request log, writes through the parameter double's list of operations. A provider
 * learns its value table in a full read, so the order of Read and Write on one object decides what
 * a write sends. The lookup table is also tested alone, without a camera.
 */
#include "src/models/axis_capabilities/param_provider.h"

#include <gtest/gtest.h>

#include "src/interface/httperror/httperror.h"
#include "src/models/axis_capabilities/camera_rig_test.h"
#include "src/models/axis_capabilities/providers.h"

namespace vexo::axis_capabilities {
namespace {

using capabilities::Capability;
using fakes::Answer;

class ParamProvider : public testing::CameraRig {
 protected:
  // Builds a whole new table on each call, so the provider returned has learned nothing yet. A
  // test that needs a learned value table must keep the pointer and use it again. An unknown key
  // throws from at().
  std::shared_ptr<Provider> Channel0(const std::string& key) {
    return getChannelCapabilityProviders(0, false).at(key);
  }
  // The requests the camera answered (the Digest challenges left out).
  std::vector<fakes::RecordedRequest> Authenticated() {
    std::vector<fakes::RecordedRequest> out;
    // A Digest exchange starts with a request that carries no user and is refused, then repeats it
    // with credentials. Counting only requests with a user gives one per completed exchange.
    for (auto& r : camera_->Log().All())
      if (!r.user.empty()) out.push_back(r);
    return out;
  }
};

TEST_F(ParamProvider, FirstReadAsksForTheDefinitionLaterReadsUseTheList) {
  auto p = Channel0("brightness");
  ReadData rd = NewReadData();
  auto first = p->Read(rd);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->Type, "intRange");
  EXPECT_EQ(first->CurrentValue, "50");
  EXPECT_EQ(first->AllowedValues.dump(), R"({"min_value":0,"max_value":100})");
  auto sent = Authenticated();
  ASSERT_EQ(sent.size(), 1u);
  // The group is the full parameter name, with channel index 0 already put in after "I".
  EXPECT_EQ(sent[0].raw_query, "action=listdefinitions&group=root.ImageSource.I0.Sensor.Brightness&listformat=xmlschema");

  // With the previous capability and the parameter in the list: no request at all.
  rd.cachedCapability = *first;
  // The list says 60 while the camera said 50, so the value asserted below shows which source was
  // used.
  rd.parameters = std::make_shared<const ParameterMap>(ParameterMap{{"root.ImageSource.I0.Sensor.Brightness", "60"}});
  // Without this the request of the first read would still be counted below.
  camera_->Log().Clear();
  auto second = p->Read(rd);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->CurrentValue, "60");
  EXPECT_EQ(second->AllowedValues, first->AllowedValues);
  EXPECT_EQ(Authenticated().size(), 0u);

  // A parameter missing from the list is read in full again.
  rd.parameters = std::make_shared<const ParameterMap>(ParameterMap{{"root.Other", "1"}});
  // The previous capability is still set here; only the name is missing from the list. Both are
  // needed to skip the request.
  ASSERT_TRUE(p->Read(rd));
  EXPECT_EQ(Authenticated().size(), 1u);
}

TEST_F(ParamProvider, EnumerationsWithAndWithoutTable) {
  ReadData rd = NewReadData();
  // This key is built with useLut, so the current value comes back in its display form,
  // "Automatic".
  auto wb = Channel0("white_balance");
  auto c = wb->Read(rd);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->CurrentValue, "Automatic");
  EXPECT_EQ(c->AllowedValues.dump(), R"({"values":["Automatic","Hold current","Fixed indoor"]})");

  auto wdr = Channel0("wide_dynamic_range");
  auto w = wdr->Read(rd);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->CurrentValue, "on");  // the camera's own value: no table
  EXPECT_EQ(w->AllowedValues.dump(), R"({"values":["Off","On"]})");

  auto flip = Channel0("flip_horizontal");
  auto f = flip->Read(rd);
  ASSERT_TRUE(f);
  // The parameter behind this key is a boolean, offered as a list of two texts.
  EXPECT_EQ(f->AllowedValues.dump(), R"({"values":["no","yes"]})");

  WriteData wd = NewWriteData();
  params_->ClearOperations();
  // Depends on the read above: it taught this same object that "Hold current" stands for the
  // camera's "hold".
  ASSERT_TRUE(wb->Write(wd, "Hold current"));
  // A value with no entry in the table is sent unchanged rather than refused.
  ASSERT_TRUE(wb->Write(wd, "not a nice value"));
  ASSERT_TRUE(wdr->Write(wd, "Off"));
  EXPECT_EQ(params_->Operations(),
            (std::vector<std::string>{"update root.ImageSource.I0.Sensor.WhiteBalance=hold",
                                      "update root.ImageSource.I0.Sensor.WhiteBalance=not a nice value",
                                      "update root.ImageSource.I0.Sensor.WDR=Off"}));
}

TEST_F(ParamProvider, ReadOnlyWriteSendsNothing) {
  auto model = getDeviceCapabilityProviders(false, closedPorts_).at("device_model");
  auto r = model->Write(NewWriteData(), "x");
  ASSERT_FALSE(r);
  // The refusal comes from the provider itself and names the full parameter, which the empty
  // request log below confirms.
  EXPECT_EQ(r.error().What(), "unable to write to parameter root.Brand.ProdFullName because it is read-only");
  EXPECT_EQ(Authenticated().size(), 0u);
}

TEST_F(ParamProvider, CameraFailuresAndBadDefinitions) {
  const std::string group = "root.ImageSource.I0.Sensor.Brightness";
  // Each want is compared as a prefix of the error text. That lets "not xml" stop at "error: xml"
  // and leave the parser's own wording open.
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  } cases[] = {
      {"error text", Answer::Text("# Error: Error -1 getting param in group\n"),
       "unable to get parameter '" + group +
           "', error: error returned from camera: # Error: Error -1 getting param in group\n",
      },
      {"no content", Answer::Text("", 204), "unable to get parameter '" + group + "', error: 204 : "},
      {"not xml", Answer::Text("OK"), "unable to get parameter '" + group + "', error: xml"},
      {"no value", Answer::Xml("<parameterDefinitions><group><group><group><group><parameter/></group></group></group>"
                               "</group></parameterDefinitions>"),
       "could not read current value from xml"},
      {"no max", Answer::Xml("<parameterDefinitions><group><group><group><group><parameter value=\"1\"><type>"
                             "<int min=\"0\"/></type></parameter></group></group></group></group>"
                             "</parameterDefinitions>"),
       "could not read max value from xml"},
  };
  for (const auto& c : cases) {
    // A later registration for the same route wins, so each round replaces the answer of the one
    // before.
    camera_->On("GET", "axis-cgi/param.cgi", c.answer);
    auto r = Channel0("brightness")->Read(NewReadData());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().What();
  }
  // An enum type without entries needs a provider that reads enumerations, so it can't join the
  // brightness cases above.
  camera_->On("GET", "axis-cgi/param.cgi",
              Answer::Xml("<parameterDefinitions><group><group><group><group><parameter value=\"a\"><type><enum/>"
                          "</type></parameter></group></group></group></group></parameterDefinitions>"));
  auto e = Channel0("white_balance")->Read(NewReadData());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "could not read enum entries from xml");

}

// An answer denser than any camera's is refused before a tree is built, and the
// provider learns nothing from it: no table, so a write sends the value as given.
TEST_F(ParamProvider, ADenseDefinitionIsRefusedAndChangesNothing) {
  // The part before the padding is a well-formed definition with a usable value pair. If it were
  // read, the provider would learn "hold" for "Hold current" and the first write below would show
  // it.
  std::string dense = "<parameterDefinitions><group><group><group><group><parameter value=\"auto\"><type><enum>"
                      "<entry value=\"hold\" niceValue=\"Hold current\"/></enum></type></parameter>";
  // With the nine elements around them, these make 100009 elements, just over the limit of 100000
  // nodes.
  for (int i = 0; i < 100000; ++i) dense += "<a/>";
  dense += "</group></group></group></group></parameterDefinitions>";
  camera_->On("GET", "axis-cgi/param.cgi", Answer::Xml(dense));
  auto wb = Channel0("white_balance");
  auto r = wb->Read(NewReadData());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "unable to get parameter 'root.ImageSource.I0.Sensor.WhiteBalance', error: camera "
                              "document too dense: more than 100000 nodes");
  // The parameter double's routes again (a later registration wins).
  auto refused = std::exchange(params_, std::make_unique<fakes::CameraParams>(*camera_, 2));
  // Uses the provider whose read was refused; a new one would have no table in any case and prove
  // nothing.
  ASSERT_TRUE(wb->Write(NewWriteData(), "Hold current"));
  EXPECT_EQ(params_->Operations(),
            (std::vector<std::string>{"update root.ImageSource.I0.Sensor.WhiteBalance=Hold current"}));
  // A real answer is read as before, and its table is learned.
  ASSERT_TRUE(wb->Read(NewReadData()));
  // Drops the first update, so that the list below holds only the write made after the table was
  // learned.
  params_->ClearOperations();
  ASSERT_TRUE(wb->Write(NewWriteData(), "Hold current"));
  EXPECT_EQ(params_->Operations(), (std::vector<std::string>{"update root.ImageSource.I0.Sensor.WhiteBalance=hold"}));
}

TEST(LookupTable, ExactAndFoldedMatches) {
  lookupTable t;
  t.add("30", "High");
  // Two camera values share one display value. Going back from "High" finds the first added, "30",
  // so a read of "31" written back would send "30".
  t.add("31", "High");
  t.add("\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\x89");  // Été / ÉTÉ
  EXPECT_EQ(t.getAPIValueFold("hIGH"), "30");
  // Letter case differs, so the exact lookup finds nothing and returns its argument.
  EXPECT_EQ(t.getAPIValue("high"), "high");
  EXPECT_EQ(t.getAPIValue("High"), "30");
  // Matching É (C3 89) with é (C3 A9) needs Unicode folding; folding ASCII letters alone would
  // miss it. The result is the stored camera value, not the text asked for.
  EXPECT_EQ(t.getAPIValueFold("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(t.getDisplayValue("31"), "High");
  EXPECT_EQ(t.getDisplayValue("99"), "99");
  EXPECT_EQ(t.displayValues(), (std::vector<std::string>{"High", "High", "\xC3\x89T\xC3\x89"}));
}

}  // namespace
}  // namespace vexo::axis_capabilities
