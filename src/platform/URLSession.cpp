/*
 * Runs the task and session objects of the URL loading system. A task keeps its state in an atomic
 * that resume, suspend and cancel change by compare-and-exchange; it tells a process-wide
 * transition hook and its change observers, and hands the transfer to its session's loader. A
 * session makes tasks under its mutex and numbers them, through its store when it is a background
 * session. It saves downloads and file uploads before they start, and lists each task until its
 * completion is delivered. A background session also adopts the tasks its store kept, holding
 * their events until the creator asks for its tasks or a short grace passes, and invalidation ends
 * once no task is listed.
 */
#include "platform/Diagnostics.h"
#include "platform/URLSession.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "platform/Directories.h"
#include "platform/URLSessionEvents.h"
#include "platform/URLSessionLoader.h"
#include "platform/URLSessionResumeData.h"
#include "platform/URLSessionStore.h"
#include "platform/URLSessionTaskTransitions.h"

namespace quarra {
namespace fs = std::filesystem;
namespace {

// Identifiers are free text; the folder name keeps only what is safe in a file name.
std::string folderName(const std::string& identifier) {
    std::string name;
    for (char c : identifier) {
        // Each byte that is not an ASCII letter, digit, dot, dash or underscore becomes one
        // underscore, so "my app/1" gives "my_app_1".
        bool safe = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        name += safe ? c : '_';
    }
    // An empty result or one starting with a dot gets a leading underscore, so "" gives "_" and
    // ".." gives "_..", never a hidden entry or a name for the current or parent folder.
    return name.empty() || name[0] == '.' ? "_" + name : name;
}

// How long a background session holds its adopted tasks' events for a creator that never asks for
// its tasks.
constexpr auto AdoptedEventsGrace = std::chrono::milliseconds(500);

// Guards the hook; the hook itself is allocated once and never deleted, so it stays usable during
// static destruction.
std::mutex hookMutex;
URLSessionTaskTransitionHook& transitionHook() {
    static auto* hook = new URLSessionTaskTransitionHook();
    return *hook;
}

void tellHook(const URLSessionTaskPtr& task, URLSessionTaskTransition transition) {
    URLSessionTaskTransitionHook hook;
    {
        std::lock_guard lock(hookMutex);
        // Copied under the lock and called outside it, so a hook may set a new hook, or take long,
        // without blocking other tasks' transitions.
        hook = transitionHook();
    }
    if (hook) {
        hook(task, transition);
    }
}

}  // namespace

// ---- Tasks

URLSessionTask::URLSessionTask(std::weak_ptr<URLSession> session, std::uint64_t identifier,
                               URLSessionTaskKind kind, UrlRequest request)
    : session_(std::move(session)),
      identifier_(identifier),
      kind_(kind),
      originalRequest_(std::move(request)),
      currentRequest_(originalRequest_) {}

// These accessors return copies taken under mutex_, since the loader's thread may update the same
// fields at any time.
UrlRequest URLSessionTask::currentRequest() const {
    std::lock_guard lock(mutex_);
    return currentRequest_;
}

HttpResponsePtr URLSessionTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

ErrorPtr URLSessionTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string URLSessionTask::taskDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSessionTask::setTaskDescription(std::string description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void setURLSessionTaskTransitionHook(URLSessionTaskTransitionHook hook) {
    std::lock_guard lock(hookMutex);
    transitionHook() = std::move(hook);
}

// An immutable snapshot of the observers: writers build a new one and swap the pointer, so
// changed() iterates without holding observersMutex_.
struct URLSessionTask::ChangeObservers {
    struct Entry {
        std::uint64_t token;
        ChangeObserver observer;
        // Cleared on removal, so a change already being told from an older snapshot skips an
        // observer removed meanwhile, unless its call had already begun.
        std::atomic<bool> active{true};
    };
    std::vector<std::shared_ptr<Entry>> entries;
};

std::uint64_t URLSessionTask::addChangeObserver(ChangeObserver observer) {
    // One counter for the whole process, starting at 1, so tokens are unique across tasks and 0 is
    // never handed out.
    static std::atomic<std::uint64_t> nextToken{1};
    auto entry = std::make_shared<ChangeObservers::Entry>();
    entry->token = nextToken++;
    entry->observer = std::move(observer);
    std::lock_guard lock(observersMutex_);
    // Copied on write: a change being told keeps the list it started with.
    auto next = std::make_shared<ChangeObservers>(observers_ ? *observers_ : ChangeObservers{});
    next->entries.push_back(entry);
    observers_ = std::move(next);
    // Turns off changed()'s early return until removeChangeObserver empties the list again.
    observed_ = true;
    return entry->token;
}

void URLSessionTask::removeChangeObserver(std::uint64_t token) {
    std::lock_guard lock(observersMutex_);
    if (!observers_)
        return;
    auto next = std::make_shared<ChangeObservers>();
    // Removing an unknown token leaves the same entries, only in a rebuilt list.
    for (const auto& entry : observers_->entries) {
        if (entry->token == token)
            entry->active = false;
        else
            next->entries.push_back(entry);
    }
    // With the last observer gone, changed() goes back to its single atomic load.
    observed_ = !next->entries.empty();
    observers_ = std::move(next);
}

void URLSessionTask::changed(KeyPath keyPath) {
    // Body bytes change often; without observers this stays one atomic load.
    if (!observed_.load())
        return;
    std::shared_ptr<ChangeObservers> observers;
    {
        std::lock_guard lock(observersMutex_);
        // The snapshot is taken under the lock and its observers are called outside it, so an
        // observer may add or remove observers without deadlock.
        observers = observers_;
    }
    if (!observers)
        return;
    for (const auto& entry : observers->entries) {
        if (entry->active)
            entry->observer(*this, keyPath);
    }
}

void URLSessionTask::resume() {
    URLSessionTaskState before = URLSessionTaskState::Suspended;
    // On failure compare_exchange_strong writes the actual state into before, which the hook check
    // below reads.
    bool resumed = state_.compare_exchange_strong(before, URLSessionTaskState::Running);
    // Before the transfer starts: whoever listens hears of the resume before any event of the
    // task, also when a short transfer would finish before this thread runs on.
    if (before != URLSessionTaskState::Running) {
        // The hook hears Resume whenever the task was not already Running, including when the
        // exchange failed because the task was canceling or completed.
        tellHook(shared_from_this(), URLSessionTaskTransition::Resume);
    }
    if (resumed) {
        changed(KeyPath::State);
        if (auto session = session_.lock()) {
            // The first resume goes through the session, which saves the task to the store before
            // the loader starts it; later ones only go to the loader's resumeTask. With the
            // session gone, the state still becomes Running but nothing runs.
            if (!started_.exchange(true)) {
                session->start(shared_from_this());
            } else {
                session->loader_->resumeTask(shared_from_this());
            }
        }
    }
}

void URLSessionTask::suspend() {
    URLSessionTaskState before = URLSessionTaskState::Running;
    // Only a Running task is suspended; the hook is told afterwards, unless the task was already
    // Suspended.
    if (state_.compare_exchange_strong(before, URLSessionTaskState::Suspended)) {
        changed(KeyPath::State);
        if (auto session = session_.lock()) {
            session->loader_->suspendTask(shared_from_this());
        }
    }
    if (before != URLSessionTaskState::Suspended) {
        tellHook(shared_from_this(), URLSessionTaskTransition::Suspend);
    }
}

void URLSessionTask::cancel() {
    cancel(nullptr);
}

void URLSessionTask::cancelByProducingResumeData(ResumeDataCompletion completion) {
    // A caller without a completion still passes a no-op one, so this takes cancel's resume-data
    // path, unlike cancel(), which passes null.
    cancel(completion ? std::move(completion) : [](Result<Bytes>) {});
}

void URLSessionTask::cancel(ResumeDataCompletion resumeData) {
    // Without a transfer there is nothing to go on from; the answer still comes on the delegate
    // queue, as it would with one.
    auto noResumeData = [this, &resumeData](const std::shared_ptr<URLSession>& session,
                                            const std::string& why) {
        if (!resumeData) {
            return;
        }
        ErrorPtr error =
            makeURLError(URLErrorCancelled, originalRequest_.url, "no resume data: " + why);
        if (session) {
            session->delegateQueue()->async(
                [resumeData = std::move(resumeData), error] { resumeData(error); });
        } else {
            resumeData(error);
        }
    };
    URLSessionTaskState state = state_.load();
    // compare_exchange_weak may fail spuriously or because another thread changed the state;
    // either way state is reloaded, and the loop ends once the task is neither Running nor
    // Suspended, as when another cancel has won.
    while (state == URLSessionTaskState::Running || state == URLSessionTaskState::Suspended) {
        if (state_.compare_exchange_weak(state, URLSessionTaskState::Canceling)) {
            changed(KeyPath::State);
            auto session = session_.lock();
            if (!session) {
                noResumeData(nullptr, "the session is gone");
                return;
            }
            // Setting started_ here also keeps a task that never started from ever reaching the
            // loader: it is finished right here instead.
            if (started_.exchange(true)) {
                session->loader_->cancelTask(shared_from_this(), std::move(resumeData));
            } else {
                noResumeData(session, "the task never started");
                // Never resumed: nothing runs, but the delegate still hears how it ended.
                {
                    std::lock_guard lock(mutex_);
                    // Set before postFinish, whose error argument reads it back through error().
                    error_ = makeURLError(URLErrorCancelled, originalRequest_.url);
                }
                // No file location, store or record: a task that never ran has nothing kept.
                URLSessionLoader::postFinish(shared_from_this(), std::nullopt, nullptr,
                                             std::nullopt, error());
            }
            return;
        }
    }
    // Reached only when the task was already canceling or completed.
    noResumeData(session_.lock(), "the task has ended");
}

// ---- Sessions

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfiguration(
    std::string identifier) {
    URLSessionConfiguration configuration;
    configuration.identifier = std::move(identifier);
    return configuration;
}

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             DispatchQueuePtr delegateQueue) {
    // Only a delegate the caller gave decides server trust; the default one put in its place does
    // not.
    bool delegateDecidesTrust = delegate != nullptr;
    if (!delegate) {
        delegate = std::make_shared<URLSessionDelegate>();
    }
    if (!delegateQueue) {
        delegateQueue = DispatchQueue::serial("quarra.urlsession.delegate");
    }
    std::shared_ptr<URLSession> session(
        new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue)));
    const URLSessionConfiguration& config = session->configuration_;
    // Only sessions with an identifier get a store; its folder is the configured directory, or one
    // under application support named by the sanitised identifier.
    if (config.identifier) {
        fs::path folder =
            config.backgroundStorageDirectory.empty()
                ? applicationSupportDirectory() / "URLSessions" / folderName(*config.identifier)
                : config.backgroundStorageDirectory;
        session->store_ =
            URLSessionStore::open(folder, config.headerFieldsNotKept, config.backgroundStorageWait);
        // A failed open leaves store_ null: the session still works, numbering tasks from its own
        // counter and keeping nothing on disk.
        if (!session->store_) {
            reportDiagnostic(DiagnosticLevel::Error,
                             "URLSession: background session \"" + *config.identifier +
                                 "\" is open elsewhere or " + folder.string() +
                                 " cannot be used; its tasks are not kept");
        }
    }
    // Started after the store exists and before adoption, since adopted tasks are handed straight
    // to loader_->startTask.
    session->loader_ =
        URLSessionLoader::start(session, config, session->store_, delegateDecidesTrust);
    if (session->store_) {
        session->adoptStoredTasks();
    }
    return session;
}

URLSession::URLSession(URLSessionConfiguration configuration,
                       std::shared_ptr<URLSessionDelegate> delegate, DispatchQueuePtr delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

Result<URLSessionTaskPtr> URLSession::makeTask(URLSessionTaskKind kind, UrlRequest request,
                                               const std::function<void(URLSessionTask&)>& fill,
                                               const TaskSetup& setup) {
    URLSessionTaskPtr task;
    {
        std::lock_guard lock(mutex_);
        // After invalidation no task is made; the caller gets URLErrorCancelled instead.
        if (invalidating_)
            return makeURLError(URLErrorCancelled, request.url, "the session has been invalidated");
        // A background session takes the identifier from its store, the same source as its stored
        // tasks' identifiers; other sessions count in memory.
        std::uint64_t identifier = store_ ? store_->reserveIdentifier() : nextIdentifier_++;
        task.reset(new URLSessionTask(weak_from_this(), identifier, kind, std::move(request)));
        task->events_ = std::make_shared<URLSessionEvents>(weak_from_this(), task, delegateQueue_);
        // fill runs under mutex_, before the task is listed or visible to any other thread.
        if (fill)
            fill(*task);
        // Listed, an invalidation may cancel it at once; what that ends waits for the setup.
        task->events_->hold();
        tasks_.emplace(identifier, task);
    }
    // setup runs outside the lock, after the task is listed and while its events are still held.
    if (setup)
        setup(task);
    task->events_->release();
    return task;
}

Result<URLSessionTaskPtr> URLSession::dataTask(UrlRequest request, const TaskSetup& setup) {
    return makeTask(URLSessionTaskKind::Data, std::move(request), nullptr, setup);
}

Result<URLSessionTaskPtr> URLSession::uploadTask(UrlRequest request, Bytes body,
                                                 const TaskSetup& setup) {
    // The body is moved once into a shared immutable buffer; the task holds only the pointer.
    auto shared = std::make_shared<const Bytes>(std::move(body));
    return makeTask(
        URLSessionTaskKind::Upload, std::move(request),
        [&](URLSessionTask& task) {
            task.bodySource_ = URLSessionTask::BodySource::Data;
            task.bodyData_ = shared;
        },
        setup);
}

Result<URLSessionTaskPtr> URLSession::uploadTask(UrlRequest request, const fs::path& file,
                                                 const TaskSetup& setup) {
    return makeTask(
        URLSessionTaskKind::Upload, std::move(request),
        [&](URLSessionTask& task) {
            task.bodySource_ = URLSessionTask::BodySource::File;
            task.bodyFile_ = file;
        },
        setup);
}

Result<URLSessionTaskPtr> URLSession::uploadTaskWithStreamedRequest(UrlRequest request,
                                                                    const TaskSetup& setup) {
    return makeTask(
        URLSessionTaskKind::Upload, std::move(request),
        [](URLSessionTask& task) { task.bodySource_ = URLSessionTask::BodySource::Stream; }, setup);
}

Result<URLSessionTaskPtr> URLSession::downloadTask(UrlRequest request, const TaskSetup& setup) {
    return makeTask(URLSessionTaskKind::Download, std::move(request), nullptr, setup);
}

Result<URLSessionTaskPtr> URLSession::downloadTaskWithResumeData(const Bytes& resumeData,
                                                                 const TaskSetup& setup) {
    Result<URLSessionResumeData> resume = URLSessionResumeData::decode(resumeData);
    // A blob that does not decode returns the decoder's error, and no task is made.
    if (!resume) {
        return resume.error();
    }
    // Checked now for a clear answer, and again when the transfer opens the file.
    Result<FileDescriptor> file =
        openPartialDownload(resume->file, resume->offset, resume->request.url);
    if (!file) {
        return file.error();
    }
    return makeTask(
        URLSessionTaskKind::Download, resume->request,
        [&](URLSessionTask& task) {
            task.resumeFrom_ = URLSessionTask::ResumePoint{resume->file, resume->offset,
                                                           resume->entityTag, resume->lastModified};
        },
        setup);
}

URLSessionTaskPtr URLSession::becomeDownload(const URLSessionTaskPtr& dataTask,
                                             const TaskSetup& setup) {
    // The download continues the data task's transfer: it starts already Running, with the data
    // task's response, description and byte counts, and never passes through start(), so nothing
    // is saved for it there.
    auto made = makeTask(
        URLSessionTaskKind::Download, dataTask->currentRequest(),
        [&](URLSessionTask& download) {
            download.started_ = true;
            download.state_ = URLSessionTaskState::Running;
            download.response_ = dataTask->response();
            download.description_ = dataTask->taskDescription();
            download.bytesReceived_ = dataTask->countOfBytesReceived();
            download.bytesExpectedToReceive_ = dataTask->countOfBytesExpectedToReceive();
        },
        setup);
    // makeTask fails only once the session is invalidating; the data task is then left as it was.
    if (!made) {
        return nullptr;
    }
    URLSessionTaskPtr download = std::move(*made);
    // The data task ends without a completion of its own: it is marked Completed and dropped from
    // the session as if its completion had been delivered.
    dataTask->state_ = URLSessionTaskState::Completed;
    completionDelivered(dataTask);
    return download;
}

void URLSession::start(const URLSessionTaskPtr& task) {
    std::optional<URLSessionStore::Record> record;
    // Only downloads and uploads from a file are kept: a data task, or an in-memory or streamed
    // body, cannot be run again from a record.
    bool keep = task->kind() == URLSessionTaskKind::Download ||
                task->bodySource_ == URLSessionTask::BodySource::File;
    if (store_ && keep) {
        record.emplace();
        record->identifier = task->taskIdentifier();
        record->kind = task->kind();
        record->request = task->originalRequest();
        record->bodyFile = task->bodyFile_;
        record->description = task->taskDescription();
        // Set before saving, so completionDelivered knows there is a record to remove.
        task->persisted_ = true;
        store_->save(*record);
    }
    loader_->startTask(task, std::move(record));
}

void URLSession::adoptStoredTasks() {
    std::vector<URLSessionTaskPtr> adopted;
    for (URLSessionStore::Record& record : store_->load()) {
        URLSessionConfiguration::AdoptedTaskDecision decision;
        // Without prepareAdoptedRequest, the default decision applies and the task proceeds as
        // stored.
        if (configuration_.prepareAdoptedRequest) {
            decision = configuration_.prepareAdoptedRequest(record.identifier, record.kind,
                                                            record.completed, record.request);
        }
        // A held record is not adopted this time: no task is made for it and this loop leaves its
        // record in the store.
        if (decision.hold)
            continue;
        URLSessionTaskPtr task = adoptedTask(record);
        adopted.push_back(task);
        // A completed record never waits for a later decision; its completion is delivered at
        // once.
        if (decision.later && !record.completed) {
            // Until it answers the task stays on disk as it was: a process that ends meanwhile
            // leaves it to the next one, which asks again.
            DispatchQueue::global()->async([weak = weak_from_this(), task, record,
                                            later = std::move(decision.later)]() mutable {
                URLSessionConfiguration::AdoptedTaskDecision decided = later();
                if (auto self = weak.lock()) {
                    self->proceedWithAdoptedTask(task, record, decided);
                }
            });
        } else {
            proceedWithAdoptedTask(task, record, decision);
        }
    }
    // Called once every record has been looked at, so the held list has every adopted task,
    // including those still waiting for a later decision.
    holdAdoptedEvents(std::move(adopted));
}

URLSessionTaskPtr URLSession::adoptedTask(const URLSessionStore::Record& record) {
    adoptedIdentifiers_.push_back(record.identifier);
    URLSessionTaskPtr task(
        new URLSessionTask(weak_from_this(), record.identifier, record.kind, record.request));
    task->events_ = std::make_shared<URLSessionEvents>(weak_from_this(), task, delegateQueue_);
    // Nothing reaches the delegate before the creator had its chance to ask for the tasks.
    task->events_->hold();
    task->description_ = record.description;
    task->started_ = true;
    task->persisted_ = true;
    task->adopted_ = true;
    task->state_ = URLSessionTaskState::Running;
    if (record.kind == URLSessionTaskKind::Upload) {
        task->bodySource_ = URLSessionTask::BodySource::File;
        task->bodyFile_ = record.bodyFile;
        // Normalised, so one file spelled in different ways matches one entry.
        adoptedBodyFiles_.insert(record.bodyFile.lexically_normal());
    }
    std::lock_guard lock(mutex_);
    tasks_.emplace(record.identifier, task);
    // Counts adopted tasks whose completion is not yet delivered; reaching 0 after the release
    // means the background events are finished.
    ++adoptedPending_;
    return task;
}

void URLSession::proceedWithAdoptedTask(const URLSessionTaskPtr& task,
                                        URLSessionStore::Record& record,
                                        const URLSessionConfiguration::AdoptedTaskDecision& decision) {
    // Only a later decision can still say hold here, since the first pass skips held records
    // before adopting them.
    if (decision.hold) {
        letAdoptedTaskGo(record.identifier);
        return;
    }
    if (!record.completed && decision.end) {
        // Recorded before it is reported, like any completion.
        record.completed = true;
        record.error = decision.end;
        store_->save(record);
    }
    // An unfinished task is handed to the loader with its record; a finished one, from the store
    // or just ended above, is delivered as stored.
    if (!record.completed) {
        loader_->startTask(task, record);
        return;
    }
    deliverStoredCompletion(task, record);
}

// Decided later: the task goes as if it had never been adopted.
void URLSession::letAdoptedTaskGo(std::uint64_t identifier) {
    bool report = false;
    {
        std::lock_guard lock(mutex_);
        tasks_.erase(identifier);
        // Reported here only when the last pending adopted task goes after the events were
        // released; before that, releaseAdoptedTasks reports instead.
        report = --adoptedPending_ == 0 && adoptionStarted_;
    }
    if (report) {
        // Posted to the delegate queue because this can run on the global queue of a later
        // decision.
        delegateQueue_->async([weak = weak_from_this()] {
            if (auto session = weak.lock()) {
                session->reportBackgroundEventsFinished();
            }
        });
    }
    finishInvalidationIfDone();
}

void URLSession::deliverStoredCompletion(const URLSessionTaskPtr& task,
                                         URLSessionStore::Record& record) {
    {
        std::lock_guard lock(task->mutex_);
        task->response_ = record.response;
        task->error_ = record.error;
    }
    std::optional<fs::path> location;
    fs::path finished = store_->finishedFile(record.identifier);
    std::error_code ec;
    // A download whose file was not yet handed over is delivered with its finished file; an exists
    // check that fails counts as no file.
    if (record.kind == URLSessionTaskKind::Download && !record.fileDelivered &&
        fs::exists(finished, ec)) {
        location = finished;
    }
    // The stored reply body reaches the delegate as one didReceiveData, queued before the finish.
    if (!record.replyBody.empty()) {
        task->events_->post([body = std::move(record.replyBody)](
                                URLSession& s, const URLSessionTaskPtr& task,
                                URLSessionDelegate& d) { d.didReceiveData(s, task, body); });
    }
    URLSessionLoader::postFinish(task, location, store_, record, record.error);
}

void URLSession::holdAdoptedEvents(std::vector<URLSessionTaskPtr> adopted) {
    std::weak_ptr<URLSession> weak = weak_from_this();
    // Whichever runs first, getTasks or the grace timer, releases the events, and
    // releaseAdoptedTasks ignores the second; the weak pointer lets the session go meanwhile.
    auto release = [weak] {
        if (auto self = weak.lock()) {
            self->releaseAdoptedTasks();
        }
    };
    if (adopted.empty()) {
        // With nothing adopted, the release still runs, and with no task pending it tells the
        // delegate the background events are finished.
        delegateQueue_->async(release);  // nothing to hold: the background events are done
        return;
    }
    {
        std::lock_guard lock(mutex_);
        adoptedHeld_ = std::move(adopted);
    }
    // The creator asks for the tasks right after making the session (getTasks lets the events
    // through once its answer has run); one that never asks still gets them after a moment.
    delegateQueue_->after(AdoptedEventsGrace, release);
}

std::set<std::uint64_t> URLSession::unreadTaskIdentifiers() const {
    return store_ ? store_->unreadIdentifiers() : std::set<std::uint64_t>();
}

void URLSession::releaseAdoptedTasks() {
    std::vector<URLSessionTaskPtr> adopted;
    bool finishedAlready;
    {
        std::lock_guard lock(mutex_);
        if (adoptionStarted_) {
            return;
        }
        adoptionStarted_ = true;
        // If every adopted task ended while held, no decrement could report, so the report comes
        // from here.
        finishedAlready = adoptedPending_ == 0;
        adopted.swap(adoptedHeld_);
    }
    for (const URLSessionTaskPtr& task : adopted) {
        task->events_->release();
    }
    if (finishedAlready) {
        reportBackgroundEventsFinished();
    }
}

void URLSession::reportBackgroundEventsFinished() {
    if (auto delegate = this->delegate()) {
        delegate->didFinishEventsForBackgroundURLSession(*this);
    }
}

void URLSession::completionDelivered(const URLSessionTaskPtr& task) {
    bool report = false;
    // A completed task stays in the store unless the configuration drops completed tasks or
    // forgetTask asked for this one.
    bool forget = !configuration_.keepsCompletedTasksUntilForgotten;
    {
        std::lock_guard lock(mutex_);
        // The erase comes first, so a pending forget entry is always cleared, even when forget was
        // already true.
        forget = forgotten_.erase(task->taskIdentifier()) > 0 || forget;
        if (task->persisted_ && store_ && forget)
            store_->remove(task->taskIdentifier());
        // Once unlisted, the task no longer holds off the end of an invalidation.
        tasks_.erase(task->taskIdentifier());
        if (task->adopted_) {
            report = --adoptedPending_ == 0 && adoptionStarted_;
        }
    }
    if (report) {
        reportBackgroundEventsFinished();
    }
    finishInvalidationIfDone();
}

void URLSession::forgetTask(std::uint64_t identifier) {
    std::lock_guard lock(mutex_);
    // Without a store there is no record to drop.
    if (!store_)
        return;
    // Asked before the completion event has returned: it goes when that has.
    if (tasks_.count(identifier))
        forgotten_.insert(identifier);
    else
        store_->remove(identifier);
}

void URLSession::getTasks(TaskLists completion) {
    // Indexed by the kind's numeric value, and the three lists reach the completion in that order;
    // completed tasks are left out.
    std::vector<URLSessionTaskPtr> lists[3];
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, task] : tasks_) {
            if (task->state() != URLSessionTaskState::Completed) {
                lists[static_cast<int>(task->kind())].push_back(task);
            }
        }
    }
    std::weak_ptr<URLSession> weak = weak_from_this();
    delegateQueue_->async([weak, completion = std::move(completion), lists]() mutable {
        completion(std::move(lists[0]), std::move(lists[1]), std::move(lists[2]));
        // Only a background session releases adopted events here, after the completion has run, so
        // the creator sees its tasks before their events.
        if (auto self = weak.lock(); self && self->store_) {
            self->releaseAdoptedTasks();
        }
    });
}

void URLSession::finishTasksAndInvalidate() {
    invalidate(false);
}

void URLSession::invalidateAndCancel() {
    invalidate(true);
}

void URLSession::invalidate(bool cancel) {
    std::vector<URLSessionTaskPtr> running;
    {
        std::lock_guard lock(mutex_);
        // Invalidation runs once; later calls return at once.
        if (invalidating_) {
            return;
        }
        invalidating_ = true;
        // Copied under the lock and cancelled outside it, so no session lock is held while the
        // tasks cancel.
        for (const auto& [id, task] : tasks_) {
            running.push_back(task);
        }
    }
    if (cancel) {
        for (const URLSessionTaskPtr& task : running) {
            task->cancel();
        }
    }
    // With no task listed, the end comes at once; otherwise the last completionDelivered or
    // letAdoptedTaskGo brings it.
    finishInvalidationIfDone();
}

void URLSession::finishInvalidationIfDone() {
    {
        std::lock_guard lock(mutex_);
        // invalid_ makes the end happen once, and only while invalidating with no task left.
        if (!invalidating_ || invalid_ || !tasks_.empty()) {
            return;
        }
        invalid_ = true;
    }
    // The queued call holds the session, so the session lives until the delegate has been told.
    auto self = shared_from_this();
    delegateQueue_->async([self] {
        std::shared_ptr<URLSessionDelegate> delegate;
        std::shared_ptr<URLSessionLoader> loader;
        {
            std::lock_guard lock(self->mutex_);
            // Moved out, so the session keeps no reference to its delegate afterwards and
            // delegate() returns null.
            delegate = std::move(self->delegate_);
            loader = self->loader_;
        }
        loader->stop();
        // Frees the identifier before the delegate hears of it, so it can open the session again.
        if (self->store_) {
            self->store_->close();
        }
        if (delegate) {
            delegate->didBecomeInvalid(*self, nullptr);
        }
    });
}

}  // namespace quarra
