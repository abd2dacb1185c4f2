// tintwell render: open a saved project and render images with the effects of its first layer.
#include "tools/tintwell/commands/Commands.h"

#include "converter/ConverterParams.h"
#include "platform/host/Host.h"
#include "tools/tintwell/HdrDelivery.h"
#include "tools/tintwell/Profiles.h"
#include "tools/tintwell/Render.h"

namespace tintwell::cli {
namespace {

class RenderCommand final : public Command {
 public:
  const char* Name() const override { return "render"; }
  const char* Summary() const override { return "Open a saved project, render images with it and print its Info text"; }
  bool TouchesImages() const override { return true; }
  void Define(CLI::App& app) override {
    app.add_option("PROJECT", project_, "A project saved with --save-project")->required();
    job_.Define(app, false);
  }
  void Validate() override {
    job_.Validate();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    const FramePlan plan = job_.Plan();
    Session session(common.Setup(), reporter);
    return RenderWork(session, OpenProjectWork(session, project_), "render", job_, plan);
  }

 private:
  std::string project_;
  JobArguments job_;
};

}  // namespace

PreparedWork OpenProjectWork(Session& session, const std::string& project_path) {
  corvane::Project& project = session.OpenProjectFile(project_path);
  // The first layer that holds effects is rendered, through its stack in order.
  PreparedWork work;
  work.project = &project;
  Pipeline& pipeline = work.pipeline;
  const corvane::Composition* comp = nullptr;
  for (const auto& composition : project.compositions())
    for (const auto& layer : composition->layers())
      if (!layer->effects().empty() && pipeline.stack.empty()) {
        for (const auto& fx : layer->effects()) pipeline.stack.push_back(fx.get());
        comp = composition.get();
      }
  if (pipeline.stack.empty()) throw CliError("the project '" + project_path + "' holds no effect to render");
  work.comp = comp;
  for (corvane::EffectInstance* fx : pipeline.stack)
    session.Check(*fx, fx->LastErr(), "opening " + fx->effect().display_name);
  for (corvane::EffectInstance* fx : pipeline.stack) {
    if (fx->effect().match_name != kConverterMatchName) continue;
    work.profiles = {ReportProfile("input", session.ConverterProfile(*fx, *comp, true, false), "project"),
                     ReportProfile("output", session.ConverterProfile(*fx, *comp, false, false), "project")};
  }
  if (work.profiles.empty()) work.profiles = {ReportProfile("working", session.WorkingSpaceProfile(*comp), "working")};
  corvane::EffectInstance* last = pipeline.stack.back();
  pipeline.output_icc = last->effect().match_name == kConverterMatchName
                            ? session.ConverterProfile(*last, *comp, false, last->CheckboxValue(PARAM_LINEARIZE_OUTPUT))
                            : session.WorkingSpaceProfile(*comp);
  pipeline.label = "rendering";
  return work;
}

// Whether a converter of the work decodes or encodes PQ or HLG: those signals stand for light up to 49
// (PQ) and 4.9 (HLG) times reference white, which integer worlds (0 to 1) would clip.
bool ConvertsHdrSignal(Session& session, const PreparedWork& work) {
  if (!work.comp) return false;
  for (corvane::EffectInstance* fx : work.pipeline.stack) {
    if (fx->effect().match_name != kConverterMatchName) continue;
    for (bool input_side : {true, false}) {
      const std::optional<Cicp> cicp = CicpOfProfile(session.ConverterProfile(*fx, *work.comp, input_side, false));
      if (cicp && !BuiltinOfSignal(*cicp).empty()) return true;
    }
  }
  return false;
}

int RenderWork(Session& session, const PreparedWork& work, const std::string& command, const JobArguments& job,
               const FramePlan& plan) {
  std::optional<int> depth = job.Depth();
  if (!job.depth && depth != 32 && ConvertsHdrSignal(session, work)) {
    session.reporter().Note("float worlds: the conversion decodes or encodes PQ or HLG, whose light above reference "
                            "white integer worlds would clip (--depth chooses another)");
    depth = 32;
  }
  RunReport run;
  run.command = command;
  // A plain name as written (its escapes undone), a sequence's pattern, or the folder of many files.
  run.output = job.output_dir ? *job.output_dir : plan.sequence ? job.output : plan.frames.front().output.string();
  run.profiles = work.profiles;
  RunJob(session, work.pipeline, plan, {depth, job.Jobs(), job.Write(), job.keep_going, job.Layer(), work.frame_pipelines}, work.project,
         job.ProjectPath(), run);
  if (command == "render") run.info = session.DescribeInstances(work.pipeline.stack);
  session.reporter().EndRun(run);
  return session.Close();
}

std::unique_ptr<Command> MakeRenderCommand() { return std::make_unique<RenderCommand>(); }

}  // namespace tintwell::cli
