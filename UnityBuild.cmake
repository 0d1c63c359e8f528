# Unity builds: each target compiles its sources in batches of ZR_UNITY_BATCH, one compiler run
# per batch, so that the headers every source includes are parsed once per batch rather than once
# per source. Parsing headers is most of a cold build's time, and CI builds cold on two cores.
#
# Sources in a batch share one translation unit: their file-local names (anonymous namespaces,
# static functions, constants) must not clash. A source whose names clash with another's in its
# batch leaves the batches: it is listed below, by path from the top of the tree, in
# ZR_UNITY_ALONE (compiled on its own) or in a group of ZR_UNITY_GROUPS (compiled with the other
# sources of its group, one compiler run per group). A clash usually shows as a "redefinition of"
# or "is ambiguous" error in a Unity/unity_N_cxx.cxx or UnityGroups/<target>_N.cxx object; a clash
# that would compile (two file-local functions of one name that overload each other) is the reason
# new sources are best checked with ZR_UNITY_BUILD=OFF as well before they are listed or not.
# Sources with compile options of their own (-m..., -ffp-contract=off) never join a batch; they can
# join a group of sources with the very same options, which the group's compiler run gets (and,
# with -m..., without the precompiled header, as they had on their own).
set(ZR_UNITY_ALONE
    App/UDefaultOpener.cpp
    App/UFileSystemController.cpp
    App/UVolumeEjector.cpp
    Cross/Source/Camera/UDalsaCorrectionSeams.cpp
    Cross/Source/Camera/UStreamedShotCorrection.cpp
    Cross/Source/Device/UModePagesBody.cpp
    Cross/Source/Device/UQuellmarinHWData.cpp
    Cross/Source/ImageHandling/UImageDescription.cpp
    Cross/Source/ImageHandling/URGB16Canvas.cpp
    Cross/Source/Lens/UDust2Alternatives.cpp
    Cross/Source/LosslessJPEG/ULosslessJpegWriter.cpp
    Cross/Source/LosslessJPEG/ULosslessReader.cpp
    Cross/Source/Metadata/UMetadataDictionaries.cpp
    Cross/Source/Metadata/UXMPData.cpp
    Cross/Source/Storage/URawImageFile.cpp
    Mac/UCaptureFlowMacNG.cpp
    Mac/UCaptureFolders.cpp
    Mac/UColorSyncManagerNG.cpp
    Mac/UJpegWriterMac.cpp
    Mac/UPreferenceDomain.cpp
    Mac/UStreamFactoryMac.cpp
    Mac/UXdgFolders.cpp
    Tests/Application/FailureScenarioTest.cpp
    Tests/Camera/DiffusionFilterTest.cpp
    Tests/Camera/MultiShotMergeTest.cpp
    Tests/Camera/X12PreviewDevelopTest.cpp
    Tests/Camera/X12TransferTest.cpp
    Tests/CaptureGenerator/MultiShotDocumentTest.cpp
    Tests/Device/ModePagesIdentityTest.cpp
    Tests/Device/ModePagesStatusTest.cpp
    Tests/Device/QuellmarinHWSlotsTest.cpp
    Tests/Device/QuellmarinHWTest.cpp
    Tests/Export/ForeignExportTest.cpp
    Tests/Foundation/ConsoleHelpTest.cpp
    Tests/Foundation/DebugConsoleTest.cpp
    Tests/FrontEnd/VolumeEjectorTest.cpp
    Tests/ImageHandling/DcbDemosaicTest.cpp
    Tests/ImageHandling/DemosaicCorrelatFrameTest.cpp
    Tests/ImageHandling/DemosaicCorrelatPassTest.cpp
    Tests/ImageHandling/GradientInterpolateOptimizedTest.cpp
    Tests/ImageHandling/HotPixelMultiNrTest.cpp
    Tests/ImageHandling/InterpolateDecimateRotateTest.cpp
    Tests/ImageHandling/NoiseInterfaceTest.cpp
    Tests/ImageHandling/NoiseTuningTest.cpp
    Tests/ImageHandling/RGBNoiseReductionTest.cpp
    Tests/ImageHandling/SpotDetectTest.cpp
    Tests/Metadata/MetadataDictionariesTest.cpp
    Tests/Platform/RawImageFileMacTest.cpp
    Tests/Presets/AdjustmentListingTest.cpp
    Tests/Presets/SetupHandlerTest.cpp
    Tests/Storage/MultiShotEndToEndTest.cpp
    Tests/Storage/RawImageFileSettingsTest.cpp
    Tests/Storage/RawImageFileWriteTest.cpp
    Tests/Storage/StitchedCustomWhiteDevelopmentTest.cpp
    Tests/Transport/UdevDeviceSourceTest.cpp
    Tests/Workflow/CaptureFlowPreviewTest.cpp
    Tools/CaptureGenerator/UDarkFileWriter.cpp
    Tools/CaptureGenerator/UMultiShotDocument.cpp
    Tools/SimBack/USimPagesAux.cpp
)

# The sources of one group (after each GROUP) belong to one target. No name a source of a group
# declares at file scope (functions, types, constants, aliases, macros) appears in another source of
# its group, nor in a header that only another source of the group includes; a source with a
# "using namespace" directive, or a macro that a header it reads tests, stays alone.
set(ZR_UNITY_GROUPS
    GROUP
    Cross/Source/Camera/UCaptureManager.cpp
    Cross/Source/Camera/UMorvaneCFDiffusion.cpp
    Cross/Source/Camera/UMultiShotDevelop.cpp
    Cross/Source/Color/UColorTargetMeasurement.cpp
    Cross/Source/ImageHandling/UCropGeometry.cpp
    Cross/Source/ImageHandling/UTestFrame.cpp
    Cross/Source/Metadata/UGPSHelper.cpp
    Cross/Source/Presets/USetupHandler.cpp
    GROUP
    Cross/Source/Camera/UMorvaneCFCalibrationRun.cpp
    Cross/Source/Camera/UMorvaneCFDiffusionSSE2.cpp
    Cross/Source/Camera/UMultiShotMerge.cpp
    Cross/Source/Camera/UVideoCameraExposure.cpp
    Cross/Source/Camera/UX12TransferPlan.cpp
    Cross/Source/Device/UQuellmarinHWCapture.cpp
    Cross/Source/Presets/USetupHandlerPart.cpp
    GROUP
    Cross/Source/Camera/URawCaptureInfo.cpp
    Cross/Source/Color/URawColorCorrectionVariants.cpp
    Cross/Source/Foundation/UDebugConsole.cpp
    Cross/Source/ImageHandling/URawDefectKernels.cpp
    Cross/Source/Presets/USetupListHandler.cpp
    GROUP
    Cross/Source/Device/UProtocolR36HW.cpp
    Cross/Source/ImageHandling/UGradientInterpolateOutput.cpp
    GROUP
    Cross/Source/Device/UQuellmarinHWBody.cpp
    Cross/Source/ImageHandling/UHotPixelMultiNr.cpp
    GROUP
    Cross/Source/Device/UQuellmarinHWBodyTable.cpp
    Cross/Source/Export/URawImageFileDNG.cpp
    Cross/Source/Storage/UCameraImageDevelopment.cpp
    Cross/Source/Workflow/UCaptureFlowCurrentFile.cpp
    GROUP
    Cross/Source/Device/UQuellmarinHWLiveVideo.cpp
    Cross/Source/ImageHandling/UDemosaicCorrelatGreenSiteColours.cpp
    GROUP
    Cross/Source/Device/UQuellmarinHWSlots.cpp
    Cross/Source/ImageHandling/UHotPixelNr.cpp
    GROUP
    Cross/Source/Device/UQuellmarinHWStatus.cpp
    Cross/Source/Tasks/UTaskServerProcessCrop.cpp
    GROUP
    Cross/Source/Export/UPSDWriter.cpp
    Cross/Source/Foundation/UConsoleHelp.cpp
    # The float kernels with compile options of their own, grouped with kernels of the same options
    # (the sources that leave macros defined last).
    GROUP
    Cross/Source/ImageHandling/UTfRawDeNoiser.cpp
    Cross/Source/ImageHandling/UGradientInterpolateOptimized.cpp
    Cross/Source/ImageHandling/UObjectStats.cpp
    Cross/Source/ImageHandling/UBayerNrKernelsSSE2.cpp
    GROUP
    Cross/Source/ImageHandling/UMoireMaskgenerator.cpp
    Cross/Source/ImageHandling/UTfRawDeNoiserSSE2.cpp
    Cross/Source/ImageHandling/UGradientDetector.cpp
    Cross/Source/ImageHandling/URGBNoiseReduction.cpp
    Cross/Source/Lens/UCorrectChromaticAberration.cpp
    GROUP
    Cross/Source/ImageHandling/UBayerMoireFilter.cpp
    Cross/Source/ImageHandling/URGBNoiseReductionSSE2.cpp
    GROUP
    Cross/Source/ImageHandling/UBayerNrVectorPaths.cpp
    Cross/Source/ImageHandling/UBayerNrKernels.cpp
    GROUP
    Cross/Source/ImageHandling/UNoiseReduction.cpp
    Cross/Source/ImageHandling/UBayerNoiseReduction.cpp
    Cross/Source/ImageHandling/UNoiseInterface.cpp
    Cross/Source/ImageHandling/UHwPreviewCorrection.cpp
    Cross/Source/Lens/ULensCorrection.cpp
    GROUP
    Tests/Camera/CalibrationToolsTest.cpp
    Tests/Camera/CameraCalibrationTest.cpp
    Tests/Camera/ImageShiftEstimatorTest.cpp
    Tests/Camera/RawPreviewAccumulationTest.cpp
    GROUP
    Tests/Camera/CameraCFShotReadTest.cpp
    Tests/Camera/CameraCaptureSeriesTest.cpp
    Tests/Camera/CameraDataTest.cpp
    Tests/Camera/CaptureFetcherSimTest.cpp
    Tests/Camera/MultiShotDevelopTest.cpp
    Tests/Camera/MultiShotTest.cpp
    Tests/Camera/VideoCameraExposureTest.cpp
    Tests/Camera/X12TransferStorageTest.cpp
    GROUP
    Tests/Camera/CameraDataOutputTest.cpp
    Tests/Camera/CameraDataRawCorrectionTest.cpp
    Tests/Camera/DiffusionVectorTest.cpp
    Tests/Camera/X12RawHeaderTest.cpp
    GROUP
    Tests/Camera/CameraDataStreamTest.cpp
    Tests/Camera/CaptureFetcherTest.cpp
    Tests/Camera/StreamedShotKernelsTest.cpp
    Tests/Camera/X12ImageDirectoryTest.cpp
    Tests/Camera/X12ReadPlanTest.cpp
    GROUP
    Tests/Camera/CaptureManagerSimTest.cpp
    Tests/Camera/CaptureManagerTest.cpp
    Tests/Camera/MultiShotSharpnessTest.cpp
    Tests/Camera/RawCaptureInfoTest.cpp
    GROUP
    Tests/Device/LoaderHWTest.cpp
    Tests/Device/ModePagesBodyTest.cpp
    Tests/Device/ProtocolX1006HWTest.cpp
    Tests/Device/QuellmarinHWBodyTableTest.cpp
    GROUP
    Tests/Device/ModePagesAuxTest.cpp
    Tests/Device/ModePagesCaptureTest.cpp
    GROUP
    Tests/Export/ImportExportConcurrencyTest.cpp
    Tests/Export/ImportFilesTest.cpp
    Tests/Export/JobThumbnailTest.cpp
    GROUP
    Tests/Export/ImportPreviewTest.cpp
    Tests/Export/SaveTIFFTest.cpp
    GROUP
    Tests/FrontEnd/ApplicationProcessTest.cpp
    Tests/FrontEnd/CardDeviceControllerTest.cpp
    Tests/FrontEnd/FileSystemControllerTest.cpp
    GROUP
    Tests/ImageHandling/BayerNoiseReductionTest.cpp
    Tests/ImageHandling/DemosaicCorrelatQualityTest.cpp
    Tests/ImageHandling/ImageDataSetupsTest.cpp
    Tests/ImageHandling/ImageDescriptionTest.cpp
    Tests/ImageHandling/MoireMorphologyTest.cpp
    Tests/ImageHandling/TfRawDeNoiserStagesTest.cpp
    GROUP
    Tests/ImageHandling/BayerNrPathsTest.cpp
    Tests/ImageHandling/ProcessedTileControllerTest.cpp
    Tests/ImageHandling/SaturatedAreasTest.cpp
    GROUP
    Tests/ImageHandling/BoColumnsTest.cpp
    Tests/ImageHandling/MoireMaskTest.cpp
    GROUP
    Tests/ImageHandling/CmosDarkKernelsTest.cpp
    Tests/ImageHandling/LineHandlerTest.cpp
    Tests/ImageHandling/MoireSceneTest.cpp
    GROUP
    Tests/Lens/DustSurfaceTest.cpp
    Tests/Lens/LensCorrectionTest.cpp
    GROUP
    Tests/Lens/LensInfoTest.cpp
    Tests/Lens/LensMapTest.cpp
    GROUP
    Tests/LosslessJPEG/LosslessHuffEncodeTest.cpp
    Tests/LosslessJPEG/LosslessProceduralTest.cpp
    GROUP
    Tests/Platform/CaptureFoldersTest.cpp
    Tests/Platform/KeyCoderCompareTest.cpp
    Tests/Platform/SmallBackCapture.cpp
    GROUP
    Tests/Storage/CameraImageDevelopmentTest.cpp
    Tests/Storage/PreviewCacheTest.cpp
    Tests/Storage/RawImageBufferShotsTest.cpp
    Tests/Storage/RawImageFileRawDataTest.cpp
    Tests/Storage/RawImageFileWriteCapturesTest.cpp
    GROUP
    Tests/Storage/CustomWhiteDevelopmentTest.cpp
    Tests/Storage/RawSamplesAndPreviewsTest.cpp
    GROUP
    Tests/Storage/DevelopmentDriverTest.cpp
    Tests/Storage/IFDReportTest.cpp
    Tests/Storage/ImageFileDirectoryTest.cpp
    Tests/Storage/ImageFileDirectoryWriteTest.cpp
    Tests/Storage/IndependentReaderTest.cpp
    Tests/Storage/MutationTest.cpp
    Tests/Storage/RawFileReadWriteTest.cpp
    Tests/Storage/RawImageFileDataTest.cpp
    GROUP
    Tests/Storage/DevelopmentSequencesTest.cpp
    Tests/Storage/RawImageFileMetadataTest.cpp
    Tests/Storage/RawImageFilePreviewTest.cpp
    Tests/Storage/RawImageFileSourceTest.cpp
    Tests/Storage/RawImageFileTest.cpp
    Tests/Storage/RawImageUndoTest.cpp
    Tests/Storage/RawTiffHeaderTest.cpp
    Tests/Storage/WrittenFilesExternalTest.cpp
    GROUP
    Tests/Tasks/DelayedActionTest.cpp
    Tests/Tasks/ProgressTest.cpp
    GROUP
    Tests/Workflow/AnalyzeToolExportTest.cpp
    Tests/Workflow/CaptureArrivalTest.cpp
    Tests/Workflow/CaptureFlowDustTest.cpp
    Tests/Workflow/ProcessingServersTest.cpp
    Tests/Workflow/SmallCardCapture.cpp
    GROUP
    Tests/Workflow/CaptureFlowBatchTest.cpp
    Tests/Workflow/CaptureFlowServicesTest.cpp
    Tests/Workflow/CaptureFlowTest.cpp
)

function(zr_unity_targets directory out)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        zr_unity_targets("${subdirectory}" more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

if(ZR_UNITY_BUILD)
    zr_unity_targets("${PROJECT_SOURCE_DIR}" zr_unity_all)
    set(zr_unity_built)
    foreach(zr_target IN LISTS zr_unity_all)
        get_target_property(zr_type ${zr_target} TYPE)
        if(zr_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            set_target_properties(${zr_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZR_UNITY_BATCH})
            list(APPEND zr_unity_built ${zr_target})
        endif()
    endforeach()
    list(TRANSFORM ZR_UNITY_ALONE PREPEND "${PROJECT_SOURCE_DIR}/")
    if(ZR_UNITY_ALONE)
        set_source_files_properties(${ZR_UNITY_ALONE} TARGET_DIRECTORY ${zr_unity_built}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # Each group becomes one generated source of its target, which includes the group's sources in
    # their listed order; the sources themselves are no longer compiled (HEADER_FILE_ONLY).
    foreach(zr_target IN LISTS zr_unity_built)
        get_target_property(zr_sources ${zr_target} SOURCES)
        get_target_property(zr_directory ${zr_target} SOURCE_DIR)
        foreach(zr_source IN LISTS zr_sources)
            cmake_path(ABSOLUTE_PATH zr_source BASE_DIRECTORY "${zr_directory}" NORMALIZE)
            set("zr_unity_owner_${zr_source}" ${zr_target})
        endforeach()
    endforeach()
    set(zr_group_sources)
    list(APPEND ZR_UNITY_GROUPS GROUP)
    foreach(zr_entry IN LISTS ZR_UNITY_GROUPS)
        if(NOT zr_entry STREQUAL "GROUP")
            list(APPEND zr_group_sources "${PROJECT_SOURCE_DIR}/${zr_entry}")
            continue()
        endif()
        if(NOT zr_group_sources)
            continue()
        endif()
        list(GET zr_group_sources 0 zr_first)
        set(zr_target "${zr_unity_owner_${zr_first}}")
        if(NOT zr_target)
            # A group of a target this configuration leaves out (the tests in a build without
            # them) is skipped; a listed source that no longer exists is an error.
            if(NOT EXISTS "${zr_first}")
                message(FATAL_ERROR "UnityBuild.cmake: ${zr_first} does not exist")
            endif()
            set(zr_group_sources)
            continue()
        endif()
        set(zr_content "/* generated by UnityBuild.cmake */\n")
        get_source_file_property(zr_group_options "${zr_first}" TARGET_DIRECTORY ${zr_target} COMPILE_OPTIONS)
        foreach(zr_source IN LISTS zr_group_sources)
            if(NOT "${zr_unity_owner_${zr_source}}" STREQUAL zr_target)
                message(FATAL_ERROR "UnityBuild.cmake: ${zr_source} and ${zr_first} are grouped but not sources of one target")
            endif()
            get_source_file_property(zr_options "${zr_source}" TARGET_DIRECTORY ${zr_target} COMPILE_OPTIONS)
            if(NOT "${zr_options}" STREQUAL "${zr_group_options}")
                message(FATAL_ERROR "UnityBuild.cmake: ${zr_source} and ${zr_first} are grouped but compile with different options")
            endif()
            string(APPEND zr_content "#include \"${zr_source}\"\n")
        endforeach()
        if(NOT DEFINED "zr_unity_groups_${zr_target}")
            set("zr_unity_groups_${zr_target}" 0)
        endif()
        set(zr_group "${CMAKE_BINARY_DIR}/UnityGroups/${zr_target}_${zr_unity_groups_${zr_target}}.cxx")
        math(EXPR "zr_unity_groups_${zr_target}" "${zr_unity_groups_${zr_target}} + 1")
        file(CONFIGURE OUTPUT "${zr_group}" CONTENT "${zr_content}" @ONLY)
        set_source_files_properties(${zr_group_sources} TARGET_DIRECTORY ${zr_target} PROPERTIES HEADER_FILE_ONLY ON)
        target_sources(${zr_target} PRIVATE "${zr_group}")
        set_source_files_properties("${zr_group}" TARGET_DIRECTORY ${zr_target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        if(zr_group_options)
            set_source_files_properties("${zr_group}" TARGET_DIRECTORY ${zr_target} PROPERTIES COMPILE_OPTIONS "${zr_group_options}")
            if(zr_group_options MATCHES "(^|;)-m")
                set_source_files_properties("${zr_group}" TARGET_DIRECTORY ${zr_target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
            endif()
        endif()
        set(zr_group_sources)
    endforeach()
endif()
