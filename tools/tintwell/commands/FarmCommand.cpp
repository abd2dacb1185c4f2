// tintwell farm: sequences rendered on a Slurm cluster (Farm.h). `farm submit` takes the work of
// render, convert or hdr with those commands' own options, writes the job folder next to the outputs
// and submits one array job; `farm status` says which frames landed; `farm resubmit` submits the
// chunks with frames missing again.
#include "tools/tintwell/commands/Commands.h"

#include <cstdlib>

#include "tools/studio/farm/Farm.h"
#include "tools/studio/session/Render.h"
#include "tools/tintwell/Progress.h"

namespace tintwell::cli {
namespace {

namespace fs = std::filesystem;

// Turns a frame sequence into a Slurm array job kept in a folder, and later surveys or resubmits
// that job from the folder. A new job plans its frames, prepares a project through a session, then
// writes the job, the project and the script before anything is queued. New and repeated
// submissions end in the same step, which queues the missing tasks and can wait for them. Options
// are bound to members when they are defined, so validating and running depend on parsing having
// filled those first.
constexpr int kMaxChunk = 1000000;

class FarmCommand final : public Command {
 public:
  const char* Name() const override { return "farm"; }
  const char* Summary() const override {
    return "Render sequences on a Slurm cluster: submit an array job, follow it, resubmit what is missing";
  }
  void Define(CLI::App& app) override {
    app.require_subcommand(1);
    submit_ = app.add_subcommand("submit", "Write a job script next to the outputs and submit the frames as a Slurm array job");
    submit_->require_subcommand(1);
    submit_->add_option("--chunk", chunk_, "Frames per array task (default: 10)")->type_name("N");
    submit_->add_option("--cpus-per-task", cpus_, "CPUs of each task; its render uses as many threads (default: 4)")
        ->type_name("N");
    submit_->add_option("--partition", slurm_.partition, "Slurm partition to run on (default: the cluster's)")->type_name("NAME");
    submit_->add_option("--time", slurm_.time_limit, "Time limit of each task, as sbatch takes it (like 30:00)")->type_name("TIME");
    submit_->add_option("--job-name", slurm_.job_name, "Slurm job name (default: tintwell-NAME)")->type_name("NAME");
    submit_->add_option("--sbatch", slurm_.sbatch_args,
                        "One more sbatch option for the job script, like --sbatch=--mem=8G (repeatable)")
        ->type_name("ARG")
        ->allow_extra_args(false);
    submit_->add_option("--job-dir", job_dir_, "Folder of the job script, project and logs (default: OUTDIR/NAME.farm)")
        ->type_name("DIR");
    submit_->add_option("--tintwell", tintwell_, "The tintwell the nodes run (default: this one)")->type_name("PATH");
    submit_->add_flag("--dry-run", dry_run_, "Write the job folder and show the sbatch command; submit nothing");
    DefineFollowing(*submit_);

    // The work: the frames as render, convert and hdr name them, and their own options. The tasks
    // choose their threads and skip the frames that exist; the project is the job folder's.
    render_ = submit_->add_subcommand("render", "Render a saved project's frames on the farm");
    render_->add_option("PROJECT", project_, "A project saved with --save-project")->required();
    job_.DefineFrames(*render_);
    convert_ = submit_->add_subcommand("convert", "Convert frames on the farm (the conversion is saved as a project first)");
    job_.DefineFrames(*convert_);
    conversion_.Define(*convert_, true);
    hdr_ = submit_->add_subcommand("hdr", "Compress the highlights of frames on the farm (saved as a project first)");
    job_.DefineFrames(*hdr_);
    compression_.Define(*hdr_);

    status_ = app.add_subcommand("status", "Frames done, failed and missing of a farm job, per task (exit status 0 when every frame landed)");
    DefineJob(*status_);
    resubmit_ = app.add_subcommand("resubmit", "Submit a farm job again for the chunks with frames missing");
    DefineJob(*resubmit_);
  }
  void Validate() override {
    if (poll_) ParseNumber("--poll", *poll_, 0.1, 3600);
    if (!*submit_) return;
    if (chunk_) ParseWholeNumber("--chunk", *chunk_, 1, kMaxChunk);
    if (cpus_) slurm_.cpus_per_task = ParseJobs(*cpus_, "--cpus-per-task");
    CheckSlurmOptions(slurm_);
    job_.Depth();
    job_.Write();
    if (*convert_) conversion_.Validate();
    if (*hdr_) compression_.Validate();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    if (*status_) {
      const FarmJob job = OpenJob();
      const FarmStatusReport report = wait_ ? WaitForFarmJob(job, PollSeconds(), Interrupted) : SurveyFarmJob(job);
      reporter.FarmStatus(report);
      return report.complete() ? kExitOk : kExitFailed;
    }
    if (*resubmit_) {
      FarmJob job = OpenJob();
      RefuseWhileActive(job);
      return Submit(job, reporter);
    }
    return SubmitWork(common, reporter);
  }

 private:
  void DefineFollowing(CLI::App& app) {
    app.add_flag("--wait", wait_, "Follow the job until no task is pending or running, then report as 'farm status'");
    app.add_option("--poll", poll_, "Seconds between looks at the job with --wait (default: 5)")->group("");
  }
  void DefineJob(CLI::App& app) {
    app.add_option("JOB", job_id_, "The job folder (or its job.sh), or the Slurm job id")->required();
    DefineFollowing(app);
  }
  // The job JOB names; a Slurm job id is answered only with the job it is a submission of.
  FarmJob OpenJob() const {
    FarmJob job = ReadFarmJob(FarmJobFolder(job_id_));
    std::error_code ec;
    if (!fs::exists(job_id_, ec) && job_id_.find_first_not_of("0123456789") == std::string::npos)
      CheckJobIsSubmission(job, job_id_);
    return job;
  }
  double PollSeconds() const { return poll_ ? ParseNumber("--poll", *poll_, 0.1, 3600) : 5.0; }

  int SubmitWork(const CommonOptions& common, Reporter& reporter) {
    const FramePlan plan = job_.Plan();
    if (!plan.sequence)
      throw UsageError("a farm job renders a sequence: IN and OUT must be frame patterns (like shot.%04d.exr)");
    std::vector<int> frames;
    for (const PlannedFrame& f : plan.frames) frames.push_back(*f.number);
    FarmJob job = NewFarmJob(job_.input, job_.output, frames, chunk_ ? ParseWholeNumber("--chunk", *chunk_, 1, kMaxChunk) : 10,
                             job_dir_ ? std::optional<fs::path>(*job_dir_) : std::nullopt, !dry_run_);
    const fs::path tintwell = tintwell_ ? fs::absolute(*tintwell_) : fs::read_symlink("/proc/self/exe");

    // The project the tasks render, made or opened here first: an unknown profile or a project that
    // cannot be rendered is refused before anything is written or queued.
    Session session(common.Setup(), reporter);
    const PreparedWork work = *render_   ? OpenProjectWork(session, project_)
                              : *convert_ ? conversion_.Prepare(session, &plan.frames.front().input)
                                          : compression_.Prepare(session);
    WriteFarmJob(job);
    // A saved project's own bytes: it carries its profiles, so every node renders with them.
    if (*render_) CopyFarmProject(job, project_);
    else SaveProjectFile(session, *work.project, job.Project());
    const int closed = session.Close();
    reporter.Note("job folder: " + job.dir.string() + "; " + std::to_string(job.Tasks()) + " tasks");

    // What the tasks pass on to render besides the frames.
    std::vector<std::string> render_options;
    if (const std::optional<int> depth = job_.Depth()) render_options.insert(render_options.end(), {"--depth", std::to_string(*depth)});
    if (job_.bits) render_options.insert(render_options.end(), {"--bits", *job_.bits});
    if (job_.quality) render_options.insert(render_options.end(), {"--quality", *job_.quality});
    if (job_.compression) render_options.insert(render_options.end(), {"--compression", *job_.compression});
    if (job_.no_embed) render_options.push_back("--no-embed");
    // The tasks get none of this shell's TINTWELL_ settings (sbatch would hand them on): the module and
    // the image libraries chosen here are named in the script, the threads come from each allocation.
    const char* module_setting = std::getenv("TINTWELL_MODULE");
    if (!common.module.empty()) render_options.insert(render_options.end(), {"--module", fs::absolute(common.module).string()});
    else if (module_setting && *module_setting)
      render_options.insert(render_options.end(), {"--module", fs::absolute(module_setting).string()});
    std::vector<std::pair<std::string, std::string>> environment;
    for (const char* variable : {"TINTWELL_IMAGE_LIBRARY", "TINTWELL_HEIF_LIBRARY"})
      if (const char* library = std::getenv(variable); library && *library)
        environment.emplace_back(variable, fs::absolute(library).string());
    for (const std::string& dir : common.profile_dirs)
      render_options.insert(render_options.end(), {"--profile-dir", fs::absolute(dir).string()});
    WriteFarmScript(job, slurm_, tintwell, render_options, environment);
    const int status = Submit(job, reporter);
    return status != kExitOk ? status : closed;
  }

  int Submit(FarmJob& job, Reporter& reporter) {
    const FarmSubmitReport submitted = SubmitMissingTasks(job, dry_run_);
    reporter.FarmSubmitted(submitted);
    if (!wait_ || submitted.status != "submitted") return kExitOk;
    const FarmStatusReport report = WaitForFarmJob(job, PollSeconds(), Interrupted);
    reporter.FarmStatus(report);
    return report.complete() ? kExitOk : kExitFailed;
  }

  // Owned by the parser and null until Define runs, so Validate and Run must come after it.
  // Dereferenced in a condition, each tells whether its subcommand was given.
  CLI::App *submit_ = nullptr, *render_ = nullptr, *convert_ = nullptr, *hdr_ = nullptr, *status_ = nullptr,
           *resubmit_ = nullptr;
  // Kept as text so that an absent option differs from a given one, and so that a bad number is
  // reported under its option's name.
  std::optional<std::string> chunk_, cpus_, poll_, job_dir_, tintwell_;
  FarmSlurmOptions slurm_;
  bool dry_run_ = false, wait_ = false;
  std::string project_, job_id_;
  JobArguments job_;
  ConvertArguments conversion_;
  HdrArguments compression_;
};

}  // namespace

std::unique_ptr<Command> MakeFarmCommand() { return std::make_unique<FarmCommand>(); }

}  // namespace tintwell::cli
