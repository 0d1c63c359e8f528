# Unity builds: each target compiles its sources in batches of ZR_UNITY_BATCH, one compiler run
# per batch, so that the headers every source includes are parsed once per batch rather than once
# per source. Parsing headers is most of a cold build's time, and CI builds cold on two cores.
#
# Sources in a batch share one translation unit: their file-local names (anonymous namespaces,
# static functions, constants) must not clash. A source whose names clash with another's compiles
# on its own: it is listed below, by path from the top of the tree. A clash usually shows as a
# "redefinition of" or "is ambiguous" error in a Unity/unity_N_cxx.cxx object; a clash that would
# compile (two file-local functions of one name that overload each other) is the reason new
# sources are best checked with ZR_UNITY_BUILD=OFF as well before they are listed or not.
# Sources with compile options of their own (-m...) never join a batch.
set(ZR_UNITY_ALONE
    App/UDefaultOpener.cpp
    App/UFileSystemController.cpp
    App/UVolumeEjector.cpp
    Cross/Source/Camera/UCaptureManager.cpp
    Cross/Source/Camera/UDalsaCorrectionSeams.cpp
    Cross/Source/Camera/UMorvaneCFCalibrationRun.cpp
    Cross/Source/Camera/UMorvaneCFDiffusion.cpp
    Cross/Source/Camera/UMorvaneCFDiffusionSSE2.cpp
    Cross/Source/Camera/UMultiShotDevelop.cpp
    Cross/Source/Camera/UMultiShotMerge.cpp
    Cross/Source/Camera/URawCaptureInfo.cpp
    Cross/Source/Camera/UStreamedShotCorrection.cpp
    Cross/Source/Camera/UVideoCameraExposure.cpp
    Cross/Source/Camera/UX12TransferPlan.cpp
    Cross/Source/Color/UColorTargetMeasurement.cpp
    Cross/Source/Color/URawColorCorrectionVariants.cpp
    Cross/Source/Device/UModePagesBody.cpp
    Cross/Source/Device/UProtocolR36HW.cpp
    Cross/Source/Device/UQuellmarinHWBody.cpp
    Cross/Source/Device/UQuellmarinHWBodyTable.cpp
    Cross/Source/Device/UQuellmarinHWCapture.cpp
    Cross/Source/Device/UQuellmarinHWData.cpp
    Cross/Source/Device/UQuellmarinHWLiveVideo.cpp
    Cross/Source/Device/UQuellmarinHWSlots.cpp
    Cross/Source/Device/UQuellmarinHWStatus.cpp
    Cross/Source/Export/UPSDWriter.cpp
    Cross/Source/Export/URawImageFileDNG.cpp
    Cross/Source/Foundation/UConsoleHelp.cpp
    Cross/Source/Foundation/UDebugConsole.cpp
    Cross/Source/ImageHandling/UCropGeometry.cpp
    Cross/Source/ImageHandling/UDemosaicCorrelatGreenSiteColours.cpp
    Cross/Source/ImageHandling/UGradientInterpolateOutput.cpp
    Cross/Source/ImageHandling/UHotPixelMultiNr.cpp
    Cross/Source/ImageHandling/UHotPixelNr.cpp
    Cross/Source/ImageHandling/UImageDescription.cpp
    Cross/Source/ImageHandling/URGB16Canvas.cpp
    Cross/Source/ImageHandling/URawDefectKernels.cpp
    Cross/Source/ImageHandling/UTestFrame.cpp
    Cross/Source/Lens/UDust2Alternatives.cpp
    Cross/Source/LosslessJPEG/ULosslessJpegWriter.cpp
    Cross/Source/LosslessJPEG/ULosslessReader.cpp
    Cross/Source/Metadata/UGPSHelper.cpp
    Cross/Source/Metadata/UMetadataDictionaries.cpp
    Cross/Source/Metadata/UXMPData.cpp
    Cross/Source/Presets/USetupHandler.cpp
    Cross/Source/Presets/USetupHandlerPart.cpp
    Cross/Source/Presets/USetupListHandler.cpp
    Cross/Source/Storage/UCameraImageDevelopment.cpp
    Cross/Source/Storage/URawImageFile.cpp
    Cross/Source/Tasks/UTaskServerProcessCrop.cpp
    Cross/Source/Workflow/UCaptureFlowCurrentFile.cpp
    Mac/UCaptureFlowMacNG.cpp
    Mac/UCaptureFolders.cpp
    Mac/UColorSyncManagerNG.cpp
    Mac/UJpegWriterMac.cpp
    Mac/UPreferenceDomain.cpp
    Mac/UStreamFactoryMac.cpp
    Tests/Application/FailureScenarioTest.cpp
    Tests/Camera/CalibrationToolsTest.cpp
    Tests/Camera/CameraCalibrationTest.cpp
    Tests/Camera/CameraCFShotReadTest.cpp
    Tests/Camera/CameraCaptureSeriesTest.cpp
    Tests/Camera/CameraDataOutputTest.cpp
    Tests/Camera/CameraDataRawCorrectionTest.cpp
    Tests/Camera/CameraDataStreamTest.cpp
    Tests/Camera/CameraDataTest.cpp
    Tests/Camera/CaptureFetcherSimTest.cpp
    Tests/Camera/CaptureFetcherTest.cpp
    Tests/Camera/CaptureManagerSimTest.cpp
    Tests/Camera/CaptureManagerTest.cpp
    Tests/Camera/DiffusionFilterTest.cpp
    Tests/Camera/DiffusionVectorTest.cpp
    Tests/Camera/ImageShiftEstimatorTest.cpp
    Tests/Camera/MultiShotDevelopTest.cpp
    Tests/Camera/MultiShotMergeTest.cpp
    Tests/Camera/MultiShotSharpnessTest.cpp
    Tests/Camera/MultiShotTest.cpp
    Tests/Camera/RawCaptureInfoTest.cpp
    Tests/Camera/RawPreviewAccumulationTest.cpp
    Tests/Camera/StreamedShotKernelsTest.cpp
    Tests/Camera/VideoCameraExposureTest.cpp
    Tests/Camera/X12ImageDirectoryTest.cpp
    Tests/Camera/X12PreviewDevelopTest.cpp
    Tests/Camera/X12RawHeaderTest.cpp
    Tests/Camera/X12ReadPlanTest.cpp
    Tests/Camera/X12TransferStorageTest.cpp
    Tests/Camera/X12TransferTest.cpp
    Tests/CaptureGenerator/MultiShotDocumentTest.cpp
    Tests/Device/LoaderHWTest.cpp
    Tests/Device/ModePagesAuxTest.cpp
    Tests/Device/ModePagesBodyTest.cpp
    Tests/Device/ModePagesCaptureTest.cpp
    Tests/Device/ModePagesIdentityTest.cpp
    Tests/Device/ModePagesStatusTest.cpp
    Tests/Device/ProtocolX1006HWTest.cpp
    Tests/Device/QuellmarinHWBodyTableTest.cpp
    Tests/Device/QuellmarinHWSlotsTest.cpp
    Tests/Device/QuellmarinHWTest.cpp
    Tests/Export/ImportExportConcurrencyTest.cpp
    Tests/Export/ImportFilesTest.cpp
    Tests/Export/ImportPreviewTest.cpp
    Tests/Export/JobThumbnailTest.cpp
    Tests/Export/SaveTIFFTest.cpp
    Tests/Foundation/ConsoleHelpTest.cpp
    Tests/Foundation/DebugConsoleTest.cpp
    Tests/FrontEnd/ApplicationProcessTest.cpp
    Tests/FrontEnd/CardDeviceControllerTest.cpp
    Tests/FrontEnd/FileSystemControllerTest.cpp
    Tests/FrontEnd/VolumeEjectorTest.cpp
    Tests/ImageHandling/BayerNoiseReductionTest.cpp
    Tests/ImageHandling/BayerNrPathsTest.cpp
    Tests/ImageHandling/BoColumnsTest.cpp
    Tests/ImageHandling/CmosDarkKernelsTest.cpp
    Tests/ImageHandling/DcbDemosaicTest.cpp
    Tests/ImageHandling/DemosaicCorrelatFrameTest.cpp
    Tests/ImageHandling/DemosaicCorrelatPassTest.cpp
    Tests/ImageHandling/DemosaicCorrelatQualityTest.cpp
    Tests/ImageHandling/GradientInterpolateOptimizedTest.cpp
    Tests/ImageHandling/HotPixelMultiNrTest.cpp
    Tests/ImageHandling/ImageDataSetupsTest.cpp
    Tests/ImageHandling/ImageDescriptionTest.cpp
    Tests/ImageHandling/InterpolateDecimateRotateTest.cpp
    Tests/ImageHandling/LineHandlerTest.cpp
    Tests/ImageHandling/MoireMaskTest.cpp
    Tests/ImageHandling/MoireMorphologyTest.cpp
    Tests/ImageHandling/MoireSceneTest.cpp
    Tests/ImageHandling/NoiseInterfaceTest.cpp
    Tests/ImageHandling/NoiseTuningTest.cpp
    Tests/ImageHandling/ProcessedTileControllerTest.cpp
    Tests/ImageHandling/RGBNoiseReductionTest.cpp
    Tests/ImageHandling/SaturatedAreasTest.cpp
    Tests/ImageHandling/SpotDetectTest.cpp
    Tests/ImageHandling/TfRawDeNoiserStagesTest.cpp
    Tests/Lens/DustSurfaceTest.cpp
    Tests/Lens/LensCorrectionTest.cpp
    Tests/Lens/LensInfoTest.cpp
    Tests/Lens/LensMapTest.cpp
    Tests/LosslessJPEG/LosslessHuffEncodeTest.cpp
    Tests/LosslessJPEG/LosslessProceduralTest.cpp
    Tests/Metadata/MetadataDictionariesTest.cpp
    Tests/Platform/CaptureFoldersTest.cpp
    Tests/Platform/KeyCoderCompareTest.cpp
    Tests/Platform/RawImageFileMacTest.cpp
    Tests/Platform/SmallBackCapture.cpp
    Tests/Presets/AdjustmentListingTest.cpp
    Tests/Presets/SetupHandlerTest.cpp
    Tests/Storage/CameraImageDevelopmentTest.cpp
    Tests/Storage/CustomWhiteDevelopmentTest.cpp
    Tests/Storage/DevelopmentDriverTest.cpp
    Tests/Storage/DevelopmentSequencesTest.cpp
    Tests/Storage/IFDReportTest.cpp
    Tests/Storage/ImageFileDirectoryTest.cpp
    Tests/Storage/ImageFileDirectoryWriteTest.cpp
    Tests/Storage/IndependentReaderTest.cpp
    Tests/Storage/MultiShotEndToEndTest.cpp
    Tests/Storage/MutationTest.cpp
    Tests/Storage/PreviewCacheTest.cpp
    Tests/Storage/RawFileReadWriteTest.cpp
    Tests/Storage/RawImageBufferShotsTest.cpp
    Tests/Storage/RawImageFileDataTest.cpp
    Tests/Storage/RawImageFileMetadataTest.cpp
    Tests/Storage/RawImageFilePreviewTest.cpp
    Tests/Storage/RawImageFileRawDataTest.cpp
    Tests/Storage/RawImageFileSettingsTest.cpp
    Tests/Storage/RawImageFileSourceTest.cpp
    Tests/Storage/RawImageFileTest.cpp
    Tests/Storage/RawImageFileWriteCapturesTest.cpp
    Tests/Storage/RawImageFileWriteTest.cpp
    Tests/Storage/RawImageUndoTest.cpp
    Tests/Storage/RawSamplesAndPreviewsTest.cpp
    Tests/Storage/RawTiffHeaderTest.cpp
    Tests/Storage/StitchedCustomWhiteDevelopmentTest.cpp
    Tests/Storage/WrittenFilesExternalTest.cpp
    Tests/Tasks/DelayedActionTest.cpp
    Tests/Tasks/ProgressTest.cpp
    Tests/Transport/UdevDeviceSourceTest.cpp
    Tests/Workflow/AnalyzeToolExportTest.cpp
    Tests/Workflow/CaptureArrivalTest.cpp
    Tests/Workflow/CaptureFlowBatchTest.cpp
    Tests/Workflow/CaptureFlowDustTest.cpp
    Tests/Workflow/CaptureFlowPreviewTest.cpp
    Tests/Workflow/CaptureFlowServicesTest.cpp
    Tests/Workflow/CaptureFlowTest.cpp
    Tests/Workflow/ProcessingServersTest.cpp
    Tests/Workflow/SmallCardCapture.cpp
    Tools/CaptureGenerator/UDarkFileWriter.cpp
    Tools/CaptureGenerator/UMultiShotDocument.cpp
    Tools/SimBack/USimPagesAux.cpp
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
endif()
